#include "platform/emul/board.hpp"

#include "platform/emul/description.hpp"

#include <cstdio>
#include <cstdlib>

namespace dvr::emul {

double wait_scale()
{
    // Read on every wait: waits are rare, and a test may change the setting between runs.
    ProbeResult probed = probe(board_settings_path);
    if (probed.kind != Probe::description || probed.description.family != "board")
        return 1.0;
    const std::string* text = probed.description.find("wait_scale");
    if (!text)
        return 1.0;
    char* end = nullptr;
    double scale = std::strtod(text->c_str(), &end);
    if (end == text->c_str() || *end != '\0' || !(scale >= 0.0) || scale > 1.0) {
        std::fprintf(stderr, "emulated device %s: bad wait_scale '%s'\n", board_settings_path,
                     text->c_str());
        return 1.0;
    }
    return scale;
}

}  // namespace dvr::emul
