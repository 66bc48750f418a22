#include "sim/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>

namespace sim {

namespace {

// ---- A small binary encoding for the result and the stream ----------------

void write_all(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Writes straight to the result file; a large vector goes out from its own storage.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    ~Writer() { flush(); }

    template <typename T>
    void put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto* p = reinterpret_cast<const char*>(&value);
        buffer_.insert(buffer_.end(), p, p + sizeof(T));
    }
    void put(const std::string& text) {
        put(text.size());
        buffer_.insert(buffer_.end(), text.begin(), text.end());
    }
    template <typename T>
    void put(const std::vector<T>& items) {
        static_assert(std::is_trivially_copyable_v<T>);
        put(items.size());
        flush();
        write_all(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(T));
    }
    void put(const std::vector<std::string>& texts) {
        put(texts.size());
        for (const std::string& t : texts) {
            put(t);
        }
    }
    void flush() {
        write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    void write_all(const char* data, std::size_t size) const { sim::write_all(fd_, data, size); }

    int fd_;
    std::vector<char> buffer_;
};

// Reads what a Writer wrote to a file of `size` bytes, from its start: small
// values through a buffer, a large vector straight into its own storage.
class Reader {
public:
    Reader(int fd, std::size_t size) : fd_(fd), size_(size) {}
    template <typename T>
    void get(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        take(&value, sizeof(T));
    }
    void get(std::string& text) {
        std::size_t n = 0;
        get(n);
        check_count(n, 1);
        text.resize(n);
        take(text.data(), n);
    }
    template <typename T>
    void get(std::vector<T>& items) {
        std::size_t n = 0;
        get(n);
        check_count(n, sizeof(T));
        if constexpr (std::is_same_v<T, PinSample>) {
            items.reserve(n);
            prefer_huge_pages(items);
        }
        items.resize(n);
        take(items.data(), n * sizeof(T));
    }
    void get(std::vector<std::string>& texts) {
        std::size_t n = 0;
        get(n);
        check_count(n, sizeof(std::size_t));
        texts.resize(n);
        for (std::string& t : texts) {
            get(t);
        }
    }

private:
    static constexpr std::size_t BUFFER_SIZE = 1 << 16;

    std::size_t left() const { return size_ - consumed_; }

    // Refuses a count past the end before anything is sized by it.
    void check_count(std::size_t n, std::size_t item_size) const {
        if (n > left() / item_size) {
            throw std::runtime_error("truncated run result");
        }
    }

    void take(void* out, std::size_t n) {
        check_count(n, 1);
        auto* to = static_cast<char*>(out);
        const std::size_t buffered = std::min(n, buffer_.size() - buffer_position_);
        if (buffered > 0) {
            std::memcpy(to, buffer_.data() + buffer_position_, buffered);
            buffer_position_ += buffered;
            consumed_ += buffered;
            to += buffered;
            n -= buffered;
        }
        if (n == 0) {
            return;
        }
        if (n >= BUFFER_SIZE) {
            read_at(to, n, file_position_);
            file_position_ += n;
            consumed_ += n;
            return;
        }
        const std::size_t fill = std::min(BUFFER_SIZE, size_ - file_position_);
        buffer_.resize(fill);
        read_at(buffer_.data(), fill, file_position_);
        file_position_ += fill;
        std::memcpy(to, buffer_.data(), n);
        buffer_position_ = n;
        consumed_ += n;
    }

    // The child's writes moved the file offset both share: every read names its own.
    void read_at(char* to, std::size_t n, std::size_t offset) const {
        while (n > 0) {
            const ssize_t got = ::pread(fd_, to, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                throw std::runtime_error("truncated run result");
            }
            to += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<std::size_t>(got);
        }
    }

    int fd_;
    std::size_t size_;
    std::size_t consumed_ = 0;       // bytes handed out
    std::size_t file_position_ = 0;  // bytes read from the file
    std::vector<char> buffer_;
    std::size_t buffer_position_ = 0;
};

constexpr std::uint32_t RESULT_MAGIC = 0x4C454453;  // marks a complete result

// A streamed sample on the pipe, in one 32-bit word: its time as the step
// from the one before (below LONG_STEP) and its levels, the pins driven as
// before. A quarter of a PinSample: a quarter of the bytes for the pipe to
// copy. A longer step, or a change of the driven pins, takes four words:
// LONG_STEP and the levels, the driven pins, the step's low and high half.
constexpr std::uint32_t LONG_STEP = 0xFFFF;
constexpr std::size_t LONG_WORDS = 4;

// The child's end of a stream.
class SampleSender {
public:
    explicit SampleSender(int fd) : fd_(fd) {}

    void operator()(std::span<const PinSample> samples) {
        words_.clear();
        for (const PinSample& s : samples) {
            const Time step = s.time - last_;
            const std::uint32_t levels = std::uint32_t{s.levels} << 16U;
            if (step < LONG_STEP && s.driven == driven_) {
                words_.push_back(static_cast<std::uint32_t>(step) | levels);
            } else {
                words_.insert(words_.end(), {LONG_STEP | levels, s.driven, static_cast<std::uint32_t>(step),
                                             static_cast<std::uint32_t>(step >> 32U)});
                driven_ = s.driven;
            }
            last_ = s.time;
        }
        write_all(fd_, reinterpret_cast<const char*>(words_.data()), words_.size() * sizeof(std::uint32_t));
    }

private:
    int fd_;
    Time last_ = 0;
    std::uint16_t driven_ = 0;
    std::vector<std::uint32_t> words_;
};

// The parent's end: bytes as the pipe gives them, samples to the receiver.
class SampleReceiver {
public:
    explicit SampleReceiver(const std::optional<PortStream>& stream) : stream_(stream) { samples_.reserve(PIECE); }

    // Where the next read goes, and how much fits.
    char* space() { return bytes_.data() + held_; }
    std::size_t room() const { return bytes_.size() - held_; }

    void received(std::size_t n) {
        const std::size_t words = (held_ + n) / sizeof(std::uint32_t);
        const auto word = [this](std::size_t i) {
            std::uint32_t w = 0;
            std::memcpy(&w, bytes_.data() + i * sizeof w, sizeof w);
            return w;
        };
        samples_.clear();
        std::size_t i = 0;
        while (i < words) {
            if (samples_.size() == PIECE) {
                hand_on();
            }
            const std::uint32_t first = word(i);
            const auto levels = static_cast<std::uint16_t>(first >> 16U);
            if ((first & LONG_STEP) != LONG_STEP) {
                now_ += first & LONG_STEP;
                ++i;
            } else if (i + LONG_WORDS <= words) {
                driven_ = static_cast<std::uint16_t>(word(i + 1));
                now_ += word(i + 2) | (Time{word(i + 3)} << 32U);
                i += LONG_WORDS;
            } else {
                break;  // the rest of it comes with the next read
            }
            samples_.push_back({now_, levels, driven_});
        }
        held_ = held_ + n - i * sizeof(std::uint32_t);
        std::memmove(bytes_.data(), bytes_.data() + i * sizeof(std::uint32_t), held_);
        hand_on();
    }

    std::exception_ptr error() const { return error_; }

private:
    // Samples go on in pieces that stay in the cache, however much one read brought.
    static constexpr std::size_t PIECE = 4096;

    void hand_on() {
        if (stream_ && !error_ && !samples_.empty()) {
            try {
                stream_->receive(samples_);
            } catch (...) {
                error_ = std::current_exception();
            }
        }
        samples_.clear();
    }

    const std::optional<PortStream>& stream_;
    std::array<char, std::size_t{1} << 18> bytes_;
    std::size_t held_ = 0;
    Time now_ = 0;
    std::uint16_t driven_ = 0;
    std::vector<PinSample> samples_;
    std::exception_ptr error_;
};

// Where the child says how far it got, for a watchdog report.
struct Progress {
    std::atomic<Time> now;
};

// ---- The child's side --------------------------------------------------------

// What the scenario reports: the child's own, since every run is a fresh fork.
std::map<std::string, std::int64_t> reported_values;
std::map<std::string, std::vector<std::uint8_t>> reported_blobs;

[[noreturn]] void finish_child(Board& board, int fd, StopReason reason, const std::string& where,
                               std::chrono::steady_clock::time_point started) {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    board.run_finish_hooks();
    board.analyser.end_stream();
    Trace trace = board.analyser.take();
    Writer w(fd);
    w.put(reason);
    w.put(board.now());
    w.put(board.show_clock_zero());
    w.put(where);
    w.put(board.nvic.active_exception());
    for (const PortTrace& port : trace.ports) {
        w.put(port);
    }
    w.put(board.usart2.written());
    w.put(board.bus_errors);
    w.put(board.findings.count());
    w.put(board.findings.kept().size());
    for (const Finding& f : board.findings.kept()) {
        w.put(f.time);
        w.put(f.what);
    }
    w.put(reported_values.size());
    for (const auto& [name, value] : reported_values) {
        w.put(name);
        w.put(value);
    }
    w.put(reported_blobs.size());
    for (const auto& [name, bytes] : reported_blobs) {
        w.put(name);
        w.put(bytes);
    }
    w.put(wall);
    w.put(RESULT_MAGIC);
    w.flush();
    ::close(fd);
    ::_exit(0);
}

[[noreturn]] void run_child(const RunOptions& options, const std::function<void(Board&)>& scenario, int fd,
                            int stream_fd, Progress* progress) {
    const auto started = std::chrono::steady_clock::now();
    Board board(options.faults, options.memory);
    if (options.stream) {
        board.analyser.stream(options.stream->port, SampleSender(stream_fd));
    }
    board.control.set_stop_handler([&board, fd, started](StopReason reason, const std::string& where) {
        finish_child(board, fd, reason, where, started);
    });
    // The show clock starts at the tick's last restart: the horizon moves with it.
    const Time horizon = options.horizon_on_show_clock;
    board.control.set_horizon(options.horizon_before_tick);
    board.systick.on_restart([&board, horizon](Time restart) { board.control.set_horizon(restart + horizon); });
    board.control.set_progress(&progress->now);
    try {
        scenario(board);
    } catch (const std::exception& e) {
        // Nothing may unwind out of the run's process into its caller's code,
        // which would go on as a second copy of the caller: the parent
        // rethrows it (a child never writes Crashed otherwise).
        board.drop_finish_hooks();
        finish_child(board, fd, StopReason::Crashed, e.what(), started);
    }
    finish_child(board, fd, StopReason::ScenarioDone, "?", started);
}

RunResult decode(int fd, std::size_t size) {
    RunResult r;
    Reader in(fd, size);
    in.get(r.reason);
    in.get(r.end_time);
    in.get(r.show_clock_zero);
    in.get(r.where);
    in.get(r.active_exception);
    for (PortTrace& port : r.trace.ports) {
        in.get(port);
    }
    in.get(r.usart_written);
    in.get(r.bus_errors);
    in.get(r.finding_count);
    std::size_t count = 0;
    in.get(count);
    r.findings.resize(count);
    for (Finding& f : r.findings) {
        in.get(f.time);
        in.get(f.what);
    }
    in.get(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        std::int64_t value = 0;
        in.get(name);
        in.get(value);
        r.values[name] = value;
    }
    in.get(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        in.get(name);
        in.get(r.blobs[name]);
    }
    in.get(r.wall_seconds);
    std::uint32_t magic = 0;
    in.get(magic);
    if (magic != RESULT_MAGIC) {
        throw std::runtime_error("corrupt run result");
    }
    return r;
}

}  // namespace

std::int64_t RunResult::value(const std::string& name) const {
    const auto it = values.find(name);
    if (it == values.end()) {
        throw std::out_of_range("no value reported as " + name);
    }
    return it->second;
}

const std::vector<std::uint8_t>& RunResult::blob(const std::string& name) const {
    const auto it = blobs.find(name);
    if (it == blobs.end()) {
        throw std::out_of_range("no bytes reported as " + name);
    }
    return it->second;
}

void report(const std::string& name, std::int64_t value) { reported_values[name] = value; }

void report_bytes(const std::string& name, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    reported_blobs[name] = std::vector<std::uint8_t>(p, p + size);
}

namespace {

// The result, as the child left it in `result_fd`; nullopt when it is
// incomplete or corrupt.
std::optional<RunResult> read_result(int result_fd) {
    struct stat st {};
    if (::fstat(result_fd, &st) != 0 || st.st_size <= 0) {
        return std::nullopt;
    }
    try {
        return decode(result_fd, static_cast<std::size_t>(st.st_size));
    } catch (const std::exception&) {
        return std::nullopt;  // reported as a crash
    }
}

}  // namespace

RunResult run_board(const RunOptions& options, const std::function<void(Board&)>& scenario) {
    // The result, trace and all, goes through a file in memory: tens of
    // megabytes through a pipe would cost more than the run itself. The pipe
    // carries a streamed port's record, compact and read as it comes, and
    // tells the parent when the child is gone.
    const int result_fd = ::memfd_create("ledshow-run-result", MFD_CLOEXEC);
    if (result_fd < 0) {
        throw std::runtime_error("memfd_create failed");
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        ::close(result_fd);
        throw std::runtime_error("pipe failed");
    }
    if (options.stream) {
        // Room for the run to go on while the reader is busy; the kernel's
        // default stands where it allows less.
        ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    }
    const auto give_up = [&](const char* what, void* mapped) {
        if (mapped != nullptr) {
            ::munmap(mapped, sizeof(Progress));
        }
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(result_fd);
        throw std::runtime_error(what);
    };
    void* shared = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        give_up("mmap failed", nullptr);
    }
    auto* progress = new (shared) Progress{};
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        give_up("fork failed", shared);
    }
    if (child == 0) {
        ::close(fds[0]);
        try {
            run_child(options, scenario, result_fd, fds[1], progress);
        } catch (...) {
        }
        ::_exit(EXIT_FAILURE);  // never back into the caller: the parent reports a run that died
    }
    ::close(fds[1]);

    const auto stream = std::make_unique<SampleReceiver>(options.stream);
    bool watchdog = false;
    const auto deadline = std::chrono::steady_clock::now() + options.watchdog;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            watchdog = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            watchdog = true;
            break;
        }
        const ssize_t n = ::read(fds[0], stream->space(), stream->room());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // the child has gone
        }
        stream->received(static_cast<std::size_t>(n));
    }
    if (watchdog) {
        ::kill(child, SIGKILL);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const Time reached = progress->now.load();
    ::munmap(shared, sizeof(Progress));

    std::optional<RunResult> result;
    if (!watchdog && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result = read_result(result_fd);
    }
    ::close(result_fd);
    if (result) {
        if (stream->error()) {
            std::rethrow_exception(stream->error());
        }
        if (result->reason == StopReason::Crashed) {
            throw std::runtime_error(result->where);  // what the scenario threw, as if it had run here
        }
        return std::move(*result);
    }
    RunResult failed;
    failed.reason = watchdog ? StopReason::Watchdog : StopReason::Crashed;
    failed.end_time = reached;
    failed.where = watchdog ? "spinning without the idle hint" : "the run's process died";
    return failed;
}

}  // namespace sim
