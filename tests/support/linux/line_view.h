// The line settings of a tty as termios2 reports them, rates included. Read
// from a pty's master side it shows what the other side set.
#pragma once

#include <cstdint>

struct LineView {
    uint32_t iflag = 0;
    uint32_t oflag = 0;
    uint32_t cflag = 0;
    uint32_t lflag = 0;
    uint32_t ispeed = 0;
    uint32_t ospeed = 0;
    uint8_t vmin = 0;
    uint8_t vtime = 0;
    bool operator==(const LineView&) const = default;
};

LineView read_line_view(int fd);

#include <ostream>

inline std::ostream& operator<<(std::ostream& out, const LineView& view) {
    return out << std::oct << "iflag " << view.iflag << " oflag " << view.oflag << " cflag "
               << view.cflag << " lflag " << view.lflag << std::dec << " ispeed " << view.ispeed
               << " ospeed " << view.ospeed << " vmin " << int{view.vmin} << " vtime "
               << int{view.vtime};
}
