// kibrax-testmachine: builds a machine folder from a JSON description, for
// page tests and command-line checks.
//   kibrax-testmachine DESCRIPTION.json|- FOLDER
//   kibrax-testmachine --print-default [USER]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "machine_description.h"
#include "platform/machine.h"

int main(int argc, char** argv) {
    // Comes before the arguments are looked at, so a load error ends even --print-default or a
    // wrong usage with 1.
    if (std::optional<kibrax::Error> bad = kibrax::platform::machine_load_error()) {
        std::fprintf(stderr, "kibrax-testmachine: %s\n", bad->chain().c_str());
        return 1;
    }
    using kibrax::testing::build_machine;
    using kibrax::testing::complete_description;
    // Empty when no argument is given; that matches neither "-" nor --print-default, and the count
    // below then answers with the usage.
    std::string first = argc > 1 ? argv[1] : "";
    if (first == "--print-default") {
        std::cout << kibrax::testing::default_description(argc > 2 ? argv[2] : "ana").dump(2) << "\n";
        return 0;
    }
    // argc counts the program's own name, so DESCRIPTION and FOLDER make 3. Wrong usage answers 2,
    // which sets it apart from the 1 of a failure.
    if (argc != 3) {
        std::fprintf(stderr, "usage: kibrax-testmachine DESCRIPTION.json|- FOLDER\n"
                             "       kibrax-testmachine --print-default [USER]\n");
        return 2;
    }
    std::stringstream text;
    if (first == "-") {
        text << std::cin.rdbuf();
    } else {
        std::ifstream in(first, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "kibrax-testmachine: cannot read %s\n", first.c_str());
            return 1;
        }
        text << in.rdbuf();
    }
    nlohmann::json description;
    try {
        // The parser throws on malformed text, and empty input is malformed too. The message names
        // the argument as typed, so standard input shows as "-".
        description = nlohmann::json::parse(text.str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kibrax-testmachine: %s: %s\n", first.c_str(), e.what());
        return 1;
    }
    auto built = build_machine(complete_description(description), argv[2]);
    if (!built.has_value()) {
        std::fprintf(stderr, "kibrax-testmachine: %s\n", built.error().chain().c_str());
        return 1;
    }
    return 0;
}
