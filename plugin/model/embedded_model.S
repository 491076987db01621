/* The Silero VAD model bytes, followed by their count as a 32-bit integer. The build passes the
   model file's path as KESTRAWL_SILERO_MODEL_FILE and its SHA-256 (lower-case hex, in quotes) as
   KESTRAWL_SILERO_MODEL_SHA256, which a note of this object records for these bytes, so that
   KestrawlOnnx recognises them without hashing them again (onnx/src/vouched_bytes.h). */
#if defined(__aarch64__) || defined(__arm__)
#define PROGBITS %progbits
#define OBJECT %object
#define NOTE %note
#else
#define PROGBITS @progbits
#define OBJECT @object
#define NOTE @note
#endif

    .section .rodata.kestrawl_silero_model, "a", PROGBITS
    .balign 64
    .globl kestrawlSileroVadModelData
    .hidden kestrawlSileroVadModelData
    .type kestrawlSileroVadModelData, OBJECT
kestrawlSileroVadModelData:
    .incbin KESTRAWL_SILERO_MODEL_FILE
kestrawlSileroVadModelDataEnd:
    .balign 4
    .globl kestrawlSileroVadModelSize
    .hidden kestrawlSileroVadModelSize
    .type kestrawlSileroVadModelSize, OBJECT
kestrawlSileroVadModelSize:
    .4byte kestrawlSileroVadModelDataEnd - kestrawlSileroVadModelData
    .size kestrawlSileroVadModelData, kestrawlSileroVadModelDataEnd - kestrawlSileroVadModelData
    .size kestrawlSileroVadModelSize, 4

    /* Name "Kestrawl", type 0x4b56; as description, the offset from the description to the
       bytes, their count, and their SHA-256. */
    .section .note.kestrawl.vouched, "a", NOTE
    .balign 4
    .4byte 9
    .4byte 80
    .4byte 0x4b56
    .asciz "Kestrawl"
    .balign 4
kestrawlVouchedDescription:
    .8byte kestrawlSileroVadModelData - kestrawlVouchedDescription
    .8byte kestrawlSileroVadModelDataEnd - kestrawlSileroVadModelData
    .ascii KESTRAWL_SILERO_MODEL_SHA256
    .if . - kestrawlVouchedDescription - 80
    .error "KESTRAWL_SILERO_MODEL_SHA256 must be 64 hex digits"
    .endif
    .balign 4

    .section .note.GNU-stack, "", PROGBITS
