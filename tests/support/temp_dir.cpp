/*
 * Ties a uniquely named directory to an object's lifetime, and reads and writes whole files byte
 * for byte.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace sorvi::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvi-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so path_ is copied only afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // With ec a failed removal is ignored; throwing from a destructor would end the program.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace sorvi::testing
