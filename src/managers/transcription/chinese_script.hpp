#pragma once
// Chinese script conversion of a finished transcript with OpenCC's published configurations and
// dictionaries: Traditional (Taiwan standard) to Simplified with phrases when the language
// setting is "zh-Hans", Simplified to Traditional (Taiwan standard) with phrases when it is
// "zh-Hant". Every other setting, "zh" included, converts nothing.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace opencc {
class SimpleConverter;
}

namespace sorvi::managers {

// "tw2sp.json" for "zh-Hans", "s2twp.json" for "zh-Hant", nothing for any other setting.
std::optional<std::string_view> chinese_conversion_config(std::string_view selected_language);

class ChineseScriptConverter {
public:
    // Loads a configuration by file name from OpenCC's data folder (or by path). The error is
    // OpenCC's own text ("x.json not found or not accessible.").
    static Result<ChineseScriptConverter> create(std::string_view config);

    ChineseScriptConverter(ChineseScriptConverter&&) noexcept;
    ChineseScriptConverter& operator=(ChineseScriptConverter&&) noexcept;
    ~ChineseScriptConverter();

    Result<std::string> convert(std::string_view text) const;

private:
    explicit ChineseScriptConverter(std::unique_ptr<opencc::SimpleConverter> converter);
    std::unique_ptr<opencc::SimpleConverter> converter_;
};

// The conversion step of a dictation: converts `text` when `selected_language` asks for it,
// logging under `log_target` as the transcription task does. A converter that cannot be built is
// logged and the text comes back unconverted; so does a failed conversion.
std::string convert_chinese_script(std::string text, std::string_view selected_language,
                                   std::string_view log_target);

}  // namespace sorvi::managers
