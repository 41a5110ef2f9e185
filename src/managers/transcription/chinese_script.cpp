/*
 * Turns a finished transcript into the script the language setting asks for, and hands the text
 * back as it came when there is nothing to convert or OpenCC fails. convert_chinese_script maps
 * the setting to a configuration name, builds a converter from it for this one call, then runs the
 * text through. The two OpenCC calls turn exceptions into error values, which that function logs
 * and does not pass on to its caller.
 */
#include "managers/transcription/chinese_script.hpp"

#include <exception>
#include <utility>

#include <opencc/SimpleConverter.hpp>

#include "log/log.hpp"

namespace sorvi::managers {

std::optional<std::string_view> chinese_conversion_config(std::string_view selected_language) {
    if (selected_language == "zh-Hans") return std::string_view("tw2sp.json");
    if (selected_language == "zh-Hant") return std::string_view("s2twp.json");
    return std::nullopt;
}

ChineseScriptConverter::ChineseScriptConverter(std::unique_ptr<opencc::SimpleConverter> converter)
    : converter_(std::move(converter)) {}
// Defaulted here, where SimpleConverter is complete: the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
ChineseScriptConverter::ChineseScriptConverter(ChineseScriptConverter&&) noexcept = default;
ChineseScriptConverter& ChineseScriptConverter::operator=(ChineseScriptConverter&&) noexcept = default;
ChineseScriptConverter::~ChineseScriptConverter() = default;

// OpenCC reports failures by throwing; they end here as error values.
Result<ChineseScriptConverter> ChineseScriptConverter::create(std::string_view config) {
    try {
        return ChineseScriptConverter(std::make_unique<opencc::SimpleConverter>(std::string(config)));
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
}

// A moved-from converter holds a null pointer, so it must not be asked to convert.
Result<std::string> ChineseScriptConverter::convert(std::string_view text) const {
    try {
        // The length goes along because a string_view need not end in a null byte.
        return converter_->Convert(text.data(), text.size());
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
}

std::string convert_chinese_script(std::string text, std::string_view selected_language,
                                   std::string_view log_target) {
    auto config = chinese_conversion_config(selected_language);
    if (!config) {
        log::debug(log_target, "selected_language is not Simplified or Traditional Chinese; skipping translation");
        return text;
    }
    log::debug(log_target, "Starting Chinese translation using OpenCC for language: {}", selected_language);
    auto converter = ChineseScriptConverter::create(*config);
    if (!converter) {
        log::error(log_target, "Failed to initialize OpenCC converter: {}. Falling back to original transcription.",
                   converter.error());
        return text;
    }
    // Reads text through a view, so it stays whole for the fallback and the length log below.
    auto converted = converter->convert(text);
    if (!converted) {
        log::error(log_target, "OpenCC conversion failed: {}. Falling back to original transcription.",
                   converted.error());
        return text;
    }
    log::debug(log_target, "OpenCC translation completed. Input length: {}, Output length: {}", text.size(),
               converted->size());
    return std::move(converted.value());
}

}  // namespace sorvi::managers
