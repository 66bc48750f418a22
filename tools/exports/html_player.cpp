#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "exports/html.hpp"
#include "exports/matrix_view.hpp"
#include "global.hpp"
#include "show/cue_table.hpp"

namespace exports {

extern const char PLAYER_PAGE[];  // player.html, built in

namespace {

std::int64_t microseconds(ShowTime units) {
    constexpr auto per_us = static_cast<ShowTime>(sim::UNITS_PER_US);
    return units >= 0 ? (units + per_us / 2) / per_us : -((-units + per_us / 2) / per_us);
}

double milliseconds(ShowTime units) { return static_cast<double>(microseconds(units)) / 1000.0; }

nlohmann::json rgb(const decode::Rgb& c) { return {c.red, c.green, c.blue}; }

void put_number(std::string& bytes, std::uint64_t value) {
    do {
        const auto low = static_cast<char>(value & 0x7F);
        value >>= 7;
        bytes.push_back(static_cast<char>(low | (value != 0 ? 0x80 : 0)));
    } while (value != 0);
}

std::string base64(const std::string& bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        }
        if (i + 2 < bytes.size()) {
            group |= static_cast<std::uint8_t>(bytes[i + 2]);
        }
        out.push_back(digits[(group >> 18) & 63]);
        out.push_back(digits[(group >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? digits[group & 63] : '=');
    }
    return out;
}

// The pictures as changes from one to the next (the first from dark), with
// the palette of LED colours they use; entry 0 is black.
struct Changes {
    std::vector<decode::Rgb> palette{decode::Rgb{}};
    std::string bytes;
};

Changes encode_changes(const std::vector<ShownPicture>& shown) {
    Changes changes;
    std::map<std::uint32_t, std::uint64_t> index{{0, 0}};
    std::vector<std::uint64_t> before(decode::LEDS, 0);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> changed;  // LED, palette entry
    for (const ShownPicture& s : shown) {
        changed.clear();
        for (unsigned led = 0; led < decode::LEDS; ++led) {
            const decode::Rgb& c = (*s.picture)[led / decode::LEDS_PER_STRIP][led % decode::LEDS_PER_STRIP];
            const std::uint32_t key = (std::uint32_t{c.red} << 16) | (std::uint32_t{c.green} << 8) | c.blue;
            const auto [it, added] = index.emplace(key, changes.palette.size());
            if (added) {
                changes.palette.push_back(c);
            }
            if (before[led] != it->second) {
                before[led] = it->second;
                changed.emplace_back(led, it->second);
            }
        }
        put_number(changes.bytes, changed.size());
        std::uint64_t last = static_cast<std::uint64_t>(-1);
        for (const auto& [led, entry] : changed) {
            const std::uint64_t step = led - last;
            last = led;
            if (step < 16 && entry < 16) {
                changes.bytes.push_back(static_cast<char>((step << 4) | entry));
            } else {
                changes.bytes.push_back(0);
                put_number(changes.bytes, step);
                put_number(changes.bytes, entry);
            }
        }
    }
    return changes;
}

}  // namespace

std::vector<PageCue> show_cues() {
    std::vector<PageCue> cues;
    for (unsigned entry = 0; entry < CUE_COUNT; ++entry) {
        cues.push_back({entry, static_cast<ShowTime>(script[entry]) * static_cast<ShowTime>(sim::UNITS_PER_MS),
                        show::cue_action(entry)});
    }
    return cues;
}

void write_player_page(std::ostream& out, const std::vector<ShownPicture>& shown, ShowTime to,
                       const std::vector<PageCue>& cues) {
    const Changes changes = encode_changes(shown);
    nlohmann::json data;
    const ShowTime from = shown.front().from;
    data["from"] = milliseconds(from);
    data["to"] = milliseconds(to);
    data["view"] = {{"strips", decode::STRIPS}, {"leds", decode::LEDS_PER_STRIP},
                    {"pitch", PITCH},           {"radius", DOT_RADIUS},
                    {"board", rgb(BOARD)},      {"unlit", rgb(UNLIT)}};
    data["gamma"] = SCREEN_GAMMA;
    data["level"] = nlohmann::json::array();
    for (unsigned v = 0; v < 256; ++v) {
        data["level"].push_back(screen_level(static_cast<std::uint8_t>(v)));
    }
    data["palette"] = nlohmann::json::array();
    for (const decode::Rgb& c : changes.palette) {
        data["palette"].push_back(rgb(c));
    }
    data["times"] = nlohmann::json::array();
    std::int64_t last = microseconds(from);
    for (const ShownPicture& s : shown) {
        data["times"].push_back(microseconds(s.from) - last);
        last = microseconds(s.from);
    }
    data["changes"] = base64(changes.bytes);
    data["cues"] = nlohmann::json::array();
    for (const PageCue& c : cues) {
        data["cues"].push_back({{"entry", c.entry}, {"ms", milliseconds(c.time)}, {"name", c.name}});
    }

    // Inside a script element, "</" could end it early.
    std::string json = data.dump();
    for (std::size_t at = json.find("</"); at != std::string::npos; at = json.find("</", at)) {
        json.replace(at, 2, "<\\/");
    }
    const std::string_view page(PLAYER_PAGE);
    constexpr std::string_view slot = "/*@SHOW@*/";
    const std::size_t at = page.find(slot);
    out << page.substr(0, at) << json << page.substr(at + slot.size());
}

}  // namespace exports
