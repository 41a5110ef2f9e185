/*
 * Maps theme and activation-policy values to fixed names; a policy value outside the enum falls
 * past the switch and reads as "Regular".
 */
#include "shell/desktop_facilities.hpp"

namespace sorvi::shell {

const char* theme_name(Theme theme) { return theme == Theme::Light ? "Light" : "Dark"; }

const char* activation_policy_name(ActivationPolicy policy) {
    switch (policy) {
        case ActivationPolicy::Regular: return "Regular";
        case ActivationPolicy::Accessory: return "Accessory";
        case ActivationPolicy::Prohibited: return "Prohibited";
    }
    return "Regular";
}

}  // namespace sorvi::shell
