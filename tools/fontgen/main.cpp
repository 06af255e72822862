// fontgen: turns the upgrade screen's font (upgrade/font.txt) into its C++ table.
//
//     build/tools/fontgen upgrade/font.txt > upgrade/font_glyphs.cpp
#include "tools/fontgen/font_source.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: fontgen FONT.txt > font_glyphs.cpp\n";
        return 2;
    }
    // Binary mode passes the bytes through unchanged.
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "fontgen: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        // The whole table is built before anything is written, so a parse fault leaves standard
        // output empty.
        std::cout << dvr::fontgen::table_source(dvr::fontgen::parse(text.str()));
    } catch (const std::runtime_error& e) {
        std::cerr << "fontgen: " << e.what() << "\n";
        // Exit status 1 covers both unreadable files and font faults; 2 means wrong usage.
        return 1;
    }
    return 0;
}
