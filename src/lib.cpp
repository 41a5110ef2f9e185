#include "lib.hpp"

#include <cstdlib>

namespace sorvi {

void run(cli::CliArgs args) {
    std::exit(0);
}

}  // namespace sorvi
