// GET /: a page that streams the browser's microphone to /v1/stream and shows the events live.
//
// The page captures with getUserMedia (echo cancellation, noise suppression and gain control
// off: the detector wants the room as it is), taps the samples in an AudioWorklet (the audio
// thread of the page), sends them as f32le in 20 ms messages at the AudioContext's rate, and
// draws the per-frame probability (the stream's opt-in probabilities lines) with the threshold
// and the segments on the uPlot build kestrawl-vad's plot page embeds, so it works offline.
// The page's own query passes on: token, threshold, min_silence_ms, speech_pad_ms,
// min_speech_ms; seconds=S ends the stream after S seconds of audio; autostart=1 starts at once.
// It keeps every line it received in window.kestrawlLines and sets data-status on <body>
// (idle, streaming, ended, error) for tests to read.
//
// Threads: [any thread]; built once at start.
#pragma once

#include <string>

namespace kestrawl::server {

std::string renderBrowserPage();

}  // namespace kestrawl::server
