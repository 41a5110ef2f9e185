// Writes the front end's binding module: `sorvi_bindgen <output file>`, or to standard output
// when no file is named.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "commands/bindings_ts.hpp"

int main(int argc, char** argv) {
    const std::string text = sorvi::commands::generate_app_bindings();
    if (argc < 2) {
        std::cout << text;
        return std::cout ? 0 : 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "sorvi_bindgen: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
