#pragma once
// Everything of the settings module in one include.
#include "settings/debug_text.hpp"
#include "settings/defaults.hpp"
#include "settings/migration.hpp"
#include "settings/providers.hpp"
#include "settings/serialization.hpp"
#include "settings/settings_store.hpp"
#include "settings/types.hpp"
