// POST /v1/segments: one whole audio file in the request body, analysed as kestrawl-vad analyses a
// file, answered with the CLI's `--format json` entry for it.
//
// Main idea: the body (bounded by --max-body-bytes before it is read) goes to a private temporary
// file: created with O_TMPFILE in $TMPDIR (or /tmp), so it has no name another process could open
// or swap, and it is gone when closed, also if the server dies. The CLI's reader opens it through
// /proc/self/fd (any format libsndfile reads; with a rate in the query, headerless PCM as
// --raw-rate reads it), the server's VadSession runs the node over it with the request's
// settings, and the CLI's segment steps and json renderer give the answer. The client never names
// a path: not for the audio, not for the model (v5 or v6).
//
// Answers: 200 with the json entry; 422 with {"error"} for a body that is not audio the reader
// takes (the reader's reason); 507 when the temporary file cannot be written (a full disk);
// 500 when the node fails. A file whose data stops short of its header is analysed as far as it
// goes and marked "complete": false, as the CLI marks it.
//
// Threads: [any thread]; runs on the server's job threads, never on an I/O thread (a long file
// would hold up that thread's streams).
#pragma once

#include <string>
#include <string_view>

#include "stream_query.h"

namespace kestrawl::tools {
class VadSession;
}

namespace kestrawl::server {

struct HttpAnswer {
  unsigned status = 200;
  std::string body;  // JSON
};

// `modelV6`: the file "v6" stands for.
HttpAnswer analyseUpload(tools::VadSession& session, const StreamRequest& request, std::string_view body,
                         const std::string& id, const std::string& modelV6);

// {"error": message} and its extra fields as one JSON text.
std::string errorBody(const std::string& message);

}  // namespace kestrawl::server
