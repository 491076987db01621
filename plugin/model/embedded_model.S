/* The Silero VAD model bytes, followed by their count as a 32-bit integer. The build passes the
   model file's path as KESTRAWL_SILERO_MODEL_FILE. */
#if defined(__aarch64__) || defined(__arm__)
#define PROGBITS %progbits
#define OBJECT %object
#else
#define PROGBITS @progbits
#define OBJECT @object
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

    .section .note.GNU-stack, "", PROGBITS
