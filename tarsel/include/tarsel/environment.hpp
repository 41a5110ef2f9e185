#pragma once
// The ONNX Runtime environment every session of the program is created in. The runtime's
// official builds carry a telemetry client that, once an environment exists, writes a session
// file and a debug log into the temporary folder and a device id and an event database under
// the user's cache folder, and sends events to its maker. A local dictation tool runs none of
// it: the client is kept from starting and the environment's events are switched off.
#include <onnxruntime_cxx_api.h>

namespace tarsel {

// A new environment logging at error level under `log_id`, with the runtime's telemetry off.
// (The runtime keeps one underlying environment per process; each of these holds a share.)
Ort::Env make_environment(const char* log_id);

}  // namespace tarsel
