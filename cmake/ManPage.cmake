# kestrawl-vad.1 from the program's own --help, so the man page never drifts from it.
# cmake -DPROGRAM=<kestrawl-vad> -DVERSION=<x.y.z> -DOUTPUT=<kestrawl-vad.1> [-DEMULATOR=<qemu...>] -P ManPage.cmake
# EMULATOR (a ;-list) runs a cross-built program.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc})")
endif()
# roff: a backslash is written \e; a line that starts with . or ' would be a request.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
file(WRITE ${OUTPUT}
".TH KESTRAWL-VAD 1 \"\" \"kestrawl-vad ${VERSION}\" \"User Commands\"\n"
".SH NAME\n"
"kestrawl-vad \\- find speech in audio files and live streams with the Silero VAD network\n"
".SH SYNOPSIS\n"
".B kestrawl-vad\n"
"[\\fIOPTIONS\\fR] \\fIFILE\\fR...\n"
".SH DESCRIPTION\n"
"Reports the speech segments of each input, through the SileroVAD extension loaded as a KestrawlSDK\n"
"host loads it. What follows is the program's \\fB\\-\\-help\\fR.\n"
".PP\n"
".nf\n"
"${help}"
".fi\n"
".SH EXAMPLES\n"
".nf\n"
"kestrawl-vad meeting.wav\n"
"kestrawl-vad \\-\\-format json \\-o meeting.json meeting.wav\n"
"kestrawl-vad \\-j 4 \\-r \\-\\-format csv recordings/\n"
"kestrawl-vad \\-\\-plot meeting.html \\-\\-split-dir speech/ meeting.wav\n"
"arecord \\-f S16_LE \\-r 16000 | kestrawl-vad \\-\\-raw-rate 16000 \\-\\-format jsonl \\-\n"
".fi\n")
