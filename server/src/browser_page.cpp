/*
 * Builds one self-contained HTML page as a string: styles, markup, the worklet source, the chart
 * library and the page's own script. In the browser, a click makes the script load the worklet,
 * open the WebSocket and only then ask for the microphone. Samples go from the worklet through its
 * port into fixed-size chunks and out on the socket; the JSON lines that come back feed the chart
 * and the event list. The element ids and class names in the markup are the link between the C++
 * strings and the script, so both sides must change together.
 */
#include "browser_page.h"

#include "uplot_assets.h"

namespace kestrawl::server {

namespace {

// An inline script must not contain "</": it would end the script element.
std::string scriptSafe(std::string text) {
  // Turns "</script>" into "<\/script>", which JavaScript string literals read as the same text.
  // The replacement is 3 characters long, so the search resumes behind it.
  for (auto at = text.find("</"); at != std::string::npos; at = text.find("</", at + 3)) text.replace(at, 2, "<\\/");
  return text;
}

// The AudioWorklet: each render quantum's first channel, copied out to the page's thread.
constexpr const char* kWorklet = R"JS(
class PcmTap extends AudioWorkletProcessor {
  process(inputs) {
    const input = inputs[0];
    if (input && input.length > 0) this.port.postMessage(input[0].slice(0));
    return true;
  }
}
registerProcessor("pcm-tap", PcmTap);
)JS";

// Samples are gathered into 20 ms chunks, 960 frames at 48000 Hz; with seconds=S the last chunk
// may be shorter and is followed by {"end": true}. The "end" event sets the status to ended before
// the socket closes, so onclose reports an error only for other closings. Probability times are
// frame * frameSamples / 16000, whatever the capture rate: with 512 samples a frame, frame 100
// lies at 3.2 s. Past 60000 points the oldest 20000 are dropped from times and probs together,
// which keeps them the same length. The pending flag folds several redraws into one animation
// frame, showing the last 30 s.
constexpr const char* kPageScript = R"JS(
(function () {
  "use strict";
  var page = new URLSearchParams(location.search);
  var lines = window.kestrawlLines = [];
  var body = document.body, eventsBox = document.getElementById("events");
  var statusBox = document.getElementById("status"), button = document.getElementById("start");
  function status(s, text) { body.setAttribute("data-status", s); statusBox.textContent = text || s; }
  window.addEventListener("error", function (e) { status("error", "error: " + e.message); });
  var threshold = parseFloat(page.get("threshold") || "0.5");
  var times = [], probs = [], segments = [], openStart = null, chart = null, duration = 0;
  function shade(u) {
    var ctx = u.ctx, top = u.bbox.top, height = u.bbox.height;
    ctx.save();
    ctx.fillStyle = "rgba(40,160,60,0.18)";
    segments.concat(openStart === null ? [] : [[openStart, duration]]).forEach(function (s) {
      var x0 = u.valToPos(s[0], "x", true), x1 = u.valToPos(s[1], "x", true);
      ctx.fillRect(x0, top, Math.max(1, x1 - x0), height);
    });
    var y = u.valToPos(threshold, "y", true);
    ctx.strokeStyle = "#888";
    ctx.setLineDash([5, 5]);
    ctx.beginPath(); ctx.moveTo(u.bbox.left, y); ctx.lineTo(u.bbox.left + u.bbox.width, y); ctx.stroke();
    ctx.restore();
  }
  function makeChart() {
    chart = new uPlot({
      width: Math.min(1100, window.innerWidth - 40), height: 220,
      scales: {x: {time: false}, y: {range: [0, 1]}},
      series: [{label: "s"}, {label: "speech probability", stroke: "#1f5fbf", width: 1}],
      axes: [{}, {size: 40}],
      hooks: {draw: [shade]}
    }, [times, probs], document.getElementById("chart"));
  }
  var pending = false;
  function redraw() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(function () {
      pending = false;
      var from = Math.max(0, duration - 30);
      chart.setData([times, probs], false);
      chart.setScale("x", {min: from, max: Math.max(from + 1, duration)});
    });
  }
  function show(line) {
    var e = JSON.parse(line);
    lines.push(line);
    if (e.event === "probabilities") {
      var step = e.frameSamples / 16000;
      e.values.forEach(function (p, i) { times.push((e.frame + i) * step); probs.push(p); });
      duration = Math.max(duration, (e.frame + e.values.length) * step);
      if (times.length > 60000) { times.splice(0, 20000); probs.splice(0, 20000); }
      return redraw();
    }
    if (e.event === "speechStarted") openStart = e.start;
    if (e.event === "speechEnded") { openStart = null; segments.push([e.start, e.end]); }
    var row = document.createElement("div");
    row.className = "line " + e.event;
    row.title = line;  // the line as it came
    row.textContent = e.event === "speechStarted" ? "speech from " + e.start.toFixed(3) + " s"
        : e.event === "speechEnded" ? "speech " + e.start.toFixed(3) + " - " + e.end.toFixed(3) + " s (" +
            (e.end - e.start).toFixed(3) + " s)" + (e.closedAtEnd ? ", to the end" : "")
        : e.event === "end" ? "end: " + e.duration.toFixed(3) + " s of audio, " + e.segments + " segment(s), " +
            e.speech.toFixed(3) + " s of speech"
        : e.event + ": " + (e.error || line);
    eventsBox.insertBefore(row, eventsBox.firstChild);
    redraw();
  }
  async function start() {
    button.disabled = true;
    status("starting", "asking for the microphone...");
    // Everything that takes time comes before the capture, so that its first samples are sent.
    var context = new AudioContext();
    var rate = context.sampleRate;
    var module = URL.createObjectURL(new Blob([document.getElementById("worklet").textContent],
                                              {type: "application/javascript"}));
    await context.audioWorklet.addModule(module);
    var tap = new AudioWorkletNode(context, "pcm-tap");
    var query = new URLSearchParams({rate: String(rate), format: "f32le", probabilities: "true"});
    ["token", "threshold", "min_silence_ms", "speech_pad_ms", "min_speech_ms"].forEach(function (k) {
      if (page.has(k)) query.set(k, page.get(k));
    });
    var ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host +
                           "/v1/stream?" + query.toString());
    ws.binaryType = "arraybuffer";
    var media = null;
    ws.onmessage = function (m) { show(m.data); if (JSON.parse(m.data).event === "end") status("ended"); };
    ws.onclose = function (c) {
      if (media) media.getTracks().forEach(function (t) { t.stop(); });
      context.close();
      if (body.getAttribute("data-status") !== "ended") status("error", "closed: " + c.code + " " + c.reason);
    };
    await new Promise(function (resolve, reject) { ws.onopen = resolve; ws.onerror = reject; });
    var chunkFrames = Math.round(rate / 50), chunk = new Float32Array(chunkFrames), filled = 0;
    var limit = page.has("seconds") ? Math.round(parseFloat(page.get("seconds")) * rate) : Infinity, sent = 0;
    tap.port.onmessage = function (m) {
      var samples = m.data, at = 0;
      while (at < samples.length && sent < limit && ws.readyState === WebSocket.OPEN) {
        var take = Math.min(samples.length - at, chunkFrames - filled, limit - sent - filled);
        chunk.set(samples.subarray(at, at + take), filled);
        filled += take; at += take;
        if (filled === chunkFrames || sent + filled >= limit) {
          ws.send(chunk.slice(0, filled).buffer);
          sent += filled; filled = 0;
          if (sent >= limit) ws.send(JSON.stringify({end: true}));
        }
      }
    };
    media = await navigator.mediaDevices.getUserMedia({audio: {
      echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 1}});
    context.createMediaStreamSource(media).connect(tap);
    status("streaming", "streaming at " + rate + " Hz");
  }
  makeChart();
  button.addEventListener("click", function () { start().catch(function (e) { status("error", "error: " + e); }); });
  status("idle", "press start to stream the microphone");
  if (page.get("autostart") === "1") button.click();
})();
)JS";

}  // namespace

// The order of the parts matters: the page script runs as soon as the browser reaches it, so the
// elements it looks up and the chart library it calls must already stand above it.
std::string renderBrowserPage() {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n<title>kestrawl-vad-server</title>\n";
  // The assets are given as pointer and size, so the string is built with an explicit length.
  page += "<style>\n" + std::string(tools::kUplotCss, tools::kUplotCssSize) + "\n";
  // speechStarted, speechEnded and error are event names: the script puts each line's event on its
  // row as a class, so a renamed event loses its colour.
  page +=
      "body{font-family:sans-serif;margin:20px}#status{font-family:monospace;margin:8px 0}"
      "#events{font-family:monospace;font-size:12px;max-height:320px;overflow:auto}"
      ".speechStarted{color:#1a7f37}.speechEnded{color:#8250df}.error{color:#b00}\n</style>\n";
  // data-status stays "loading" until the page script has drawn its chart and reports idle, unless
  // an error is reported first.
  page += "</head><body data-status=\"loading\">\n<h1 style=\"font-size:18px\">kestrawl-vad-server</h1>\n";
  page +=
      "<p>Streams this browser's microphone to the server and shows the speech events as they are "
      "decided. Green: speech; dashed: the threshold.</p>\n"
      "<p><button id=\"start\">start</button></p>\n<div id=\"status\"></div>\n<div id=\"chart\"></div>\n"
      "<div id=\"events\"></div>\n";
  // The text/plain type keeps the browser from running this on the page, where
  // AudioWorkletProcessor does not exist. The page script reads the element's text and loads it as
  // a module through a Blob URL.
  page += "<script id=\"worklet\" type=\"text/plain\">" + scriptSafe(kWorklet) + "</script>\n";
  std::string licence(tools::kUplotLicense, tools::kUplotLicenseSize);
  for (auto at = licence.find("*/"); at != std::string::npos; at = licence.find("*/", at))
    licence.replace(at, 2, "* /");
  // scriptSafe is needed even for the licence, because the HTML parser looks for the closing tag
  // without regard to JavaScript comments.
  page += "<script>\n/*\n" + scriptSafe(licence) + "*/\n" +
          scriptSafe(std::string(tools::kUplotJs, tools::kUplotJsSize)) + "\n</script>\n";
  // A separate script element after the library's, since makeChart uses the global uPlot at once.
  page += "<script>" + scriptSafe(kPageScript) + "</script>\n</body></html>\n";
  return page;
}

}  // namespace kestrawl::server
