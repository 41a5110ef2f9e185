#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "lib.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = sorvi::cli::parse_cli(args, std::cout, std::cerr);
    if (auto* exit = std::get_if<sorvi::cli::CliExit>(&parsed)) return exit->status;
    sorvi::run(std::get<sorvi::cli::CliArgs>(parsed), std::move(args));
}
