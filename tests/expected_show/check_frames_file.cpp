// check-frames FILE: the frames a runner wrote (`--frames`, JSON Lines) against
// the expected show. Exit 0: every picture and cue time as expected; 1: the
// differences are listed; 2: the file cannot be read as frames.
#include <charconv>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "expected_show.hpp"

namespace {

std::uint8_t byte_at(const std::string& hex, std::size_t at) {
    std::uint8_t value = 0;
    const auto [end, error] = std::from_chars(hex.data() + at, hex.data() + at + 2, value, 16);
    if (error != std::errc{} || end != hex.data() + at + 2) {
        throw std::invalid_argument("leds: not hexadecimal");
    }
    return value;
}

expected::Played parse(const std::string& line) {
    const nlohmann::json j = nlohmann::json::parse(line);
    const std::string hex = j.at("leds").get<std::string>();
    if (hex.size() != decode::STRIPS * decode::LEDS_PER_STRIP * 6) {
        throw std::invalid_argument("leds: expected 16 strips of 30 LEDs as RRGGBB");
    }
    expected::Played frame{j.at("start_ns").get<std::int64_t>(), {}};
    std::size_t at = 0;
    for (auto& strip : frame.picture) {
        for (decode::Rgb& led : strip) {
            led = {byte_at(hex, at), byte_at(hex, at + 2), byte_at(hex, at + 4)};
            at += 6;
        }
    }
    return frame;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: check-frames FRAMES.jsonl\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << argv[1] << ": cannot be read\n";
        return 2;
    }
    std::vector<expected::Played> frames;
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        try {
            frames.push_back(parse(line));
        } catch (const std::exception& e) {
            // The parser's messages quote what it read: the start is enough.
            std::cerr << argv[1] << ':' << number << ": not a frame: " << std::string(e.what()).substr(0, 100) << '\n';
            return 2;
        }
    }
    const expected::Comparison comparison = expected::compare(frames);
    if (!comparison.matches()) {
        std::cout << argv[1] << ": differs from the expected show\n" << comparison.summary();
        return 1;
    }
    std::cout << argv[1] << ": " << frames.size() << " frames as expected, " << comparison.sparkle_frames
              << " of them sparkle\n";
    return 0;
}
