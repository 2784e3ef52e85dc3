// The module's records as qvctl shows them, in JSON and as text.
#pragma once

#include "json.h"

#include "qv.h"

#include <string>

namespace qvctl {

JsonObject config_json(const qv_camera_config &c);
std::string config_text(const qv_camera_config &c); // a "name: value" line each

bool selftest_passed(const qv_hw_test &t);
JsonObject selftest_json(const qv_hw_test &t);
std::string selftest_text(const qv_hw_test &t); // one line, without its end

} // namespace qvctl
