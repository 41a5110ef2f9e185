#pragma once
// The built-in post-processing providers and the merge that keeps a stored record in line
// with them on every read.
#include <string>
#include <vector>

#include "settings/types.hpp"

namespace sorvi::settings {

// The nine built-in providers in display order.
std::vector<PostProcessProvider> default_post_process_providers();
// One empty key per built-in provider id.
TextMap default_post_process_api_keys();
// One model per built-in provider id: "Apple Intelligence" for "apple_intelligence", else "".
TextMap default_post_process_models();

// Adds missing built-in providers and map entries, and resets the structured-output flag of
// every built-in provider to its built-in value. Returns true when anything changed.
bool ensure_post_process_providers(AppSettings& settings);

}  // namespace sorvi::settings
