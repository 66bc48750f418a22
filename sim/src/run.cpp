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
// from the one before (below RUN_STEP) and its levels, the pins driven as
// before. A quarter of a PinSample: a quarter of the bytes for the pipe to
// copy. A longer step, or a change of the driven pins, takes four words:
// LONG_STEP and the levels, the driven pins, the step's low and high half.
// A run of changes (PinRun) goes whole: RUN_STEP and its driven pins, then
// its shape and the levels of its varying slots, two to a word; the step
// to the sample after it counts from its last store.
constexpr std::uint32_t LONG_STEP = 0xFFFF;
constexpr std::uint32_t RUN_STEP = 0xFFFE;
constexpr std::size_t LONG_WORDS = 4;
// A run's words before its levels: the marker, start, period, slots and
// varying, begin and end; and for each slot its offset and held levels.
constexpr std::size_t RUN_HEAD_WORDS = 1 + 2 + 2 + 1 + 2 + 2;
constexpr std::size_t RUN_SLOT_WORDS = 3;
// A longer run goes in parts, so that each fits the reader's buffer whole.
constexpr std::size_t RUN_MOST_PERIODS = 1024;

// The levels a run's stores from `begin` to `end` hold in its varying slots.
std::size_t varied_levels(const PinRun& run, std::size_t begin, std::size_t end) {
    return (end == begin ? 0 : (end - 1) / run.slots - begin / run.slots + 1) * run.varying_count();
}

// The child's end of a stream.
class SampleSender {
public:
    // Room for what is held and a run's part more, made once: growing would
    // copy the words into memory touched for the first time.
    explicit SampleSender(int fd) : fd_(fd) {
        words_.reserve(SEND_WORDS + RUN_HEAD_WORDS + PinRun::MAX_SLOTS * (RUN_SLOT_WORDS + RUN_MOST_PERIODS / 2));
    }

    void operator()(std::span<const PinSample> samples) {
        for (const PinSample& s : samples) {
            send_if_full();
            const Time step = s.time - last_;
            const std::uint32_t levels = std::uint32_t{s.levels} << 16U;
            if (step < RUN_STEP && s.driven == driven_) {
                words_.push_back(static_cast<std::uint32_t>(step) | levels);
            } else {
                words_.insert(words_.end(), {LONG_STEP | levels, s.driven, static_cast<std::uint32_t>(step),
                                             static_cast<std::uint32_t>(step >> 32U)});
                driven_ = s.driven;
            }
            last_ = s.time;
        }
        send_if_full();
    }

    void run(const PinRun& run) {
        for (std::size_t begin = run.begin; begin < run.end;) {
            const std::size_t end = std::min(run.end, (begin / run.slots + RUN_MOST_PERIODS) * run.slots);
            send_run(run, begin, end);
            begin = end;
        }
    }

    // What is held goes into the pipe.
    void flush() {
        write_all(fd_, reinterpret_cast<const char*>(words_.data()), words_.size() * sizeof(std::uint32_t));
        words_.clear();
    }

private:
    // The pipe takes the words in large writes: a write for each piece, or
    // each run, would wake the reader for every few hundred words.
    static constexpr std::size_t SEND_WORDS = std::size_t{1} << 13;

    void send_if_full() {
        if (words_.size() >= SEND_WORDS) {
            flush();
        }
    }

    void send_run(const PinRun& run, std::size_t begin, std::size_t end) {
        words_.push_back(RUN_STEP | std::uint32_t{run.driven} << 16U);
        put(run.start);
        put(run.period);
        words_.push_back(run.slots | run.varying << 8U);
        put(begin);
        put(end);
        for (unsigned j = 0; j < run.slots; ++j) {
            put(run.offset[j]);
            words_.push_back(run.held[j]);
        }
        const std::size_t count = varied_levels(run, begin, end);
        const std::size_t at = words_.size();
        words_.resize(at + (count + 1) / 2, 0);
        if (count != 0) {
            const std::uint16_t* from = run.varied + (begin / run.slots - run.varied_from) * run.varying_count();
            std::memcpy(words_.data() + at, from, count * sizeof(std::uint16_t));
        }
        last_ = run.time(end - 1);
        driven_ = run.driven;
        send_if_full();
    }

    void put(std::uint64_t value) {
        words_.insert(words_.end(), {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32U)});
    }

    int fd_;
    Time last_ = 0;
    std::uint16_t driven_ = 0;
    std::vector<std::uint32_t> words_;
};

// The parent's end: bytes as the pipe gives them, samples and runs to the receiver.
class SampleReceiver {
public:
    explicit SampleReceiver(const std::optional<PortStream>& stream) : stream_(stream) { samples_.reserve(PIECE); }

    // Where the next read goes, and how much fits.
    char* space() { return bytes_.data() + held_; }
    std::size_t room() const { return bytes_.size() - held_; }

    void received(std::size_t n) {
        if (broken_) {
            held_ = 0;  // the rest is dropped
            return;
        }
        const std::size_t words = (held_ + n) / sizeof(std::uint32_t);
        samples_.clear();
        std::size_t i = 0;
        while (i < words && !broken_) {
            if (samples_.size() == PIECE) {
                hand_on();
            }
            const std::uint32_t first = word(i);
            const auto levels = static_cast<std::uint16_t>(first >> 16U);
            const std::uint32_t step = first & LONG_STEP;
            if (step < RUN_STEP) {
                now_ += step;
                ++i;
            } else if (step == RUN_STEP) {
                const std::size_t used = take_run(i, words);
                if (used == 0) {
                    break;  // the rest of it comes with the next read
                }
                i += used;
                continue;
            } else if (i + LONG_WORDS <= words) {
                driven_ = static_cast<std::uint16_t>(word(i + 1));
                now_ += word(i + 2) | (Time{word(i + 3)} << 32U);
                i += LONG_WORDS;
            } else {
                break;
            }
            samples_.push_back({now_, levels, driven_});
            levels_ = levels;
        }
        held_ = held_ + n - i * sizeof(std::uint32_t);
        std::memmove(bytes_.data(), bytes_.data() + i * sizeof(std::uint32_t), held_);
        hand_on();
    }

    std::exception_ptr error() const { return error_; }

private:
    // Samples go on in pieces that stay in the cache, however much one read brought.
    static constexpr std::size_t PIECE = 1024;

    std::uint32_t word(std::size_t i) const {
        std::uint32_t w = 0;
        std::memcpy(&w, bytes_.data() + i * sizeof w, sizeof w);
        return w;
    }
    std::uint64_t wide(std::size_t i) const { return word(i) | std::uint64_t{word(i + 1)} << 32U; }

    // The run whose words start at `i`, taken: how many words it had, or 0
    // where they have not all come yet.
    std::size_t take_run(std::size_t i, std::size_t words) {
        if (i + RUN_HEAD_WORDS > words) {
            return 0;
        }
        PinRun run;
        run.driven = static_cast<std::uint16_t>(word(i) >> 16U);
        run.start = wide(i + 1);
        run.period = wide(i + 3);
        run.slots = word(i + 5) & 0xFFU;
        run.varying = word(i + 5) >> 8U;
        run.begin = wide(i + 6);
        run.end = wide(i + 8);
        if (run.slots == 0 || run.slots > PinRun::MAX_SLOTS || run.end <= run.begin) {
            broken_ = true;  // nothing after it can be read
            error_ = std::make_exception_ptr(std::runtime_error("corrupt run of pin changes"));
            return words - i;
        }
        const std::size_t count = varied_levels(run, run.begin, run.end);
        const std::size_t head = RUN_HEAD_WORDS + run.slots * RUN_SLOT_WORDS;
        const std::size_t length = head + (count + 1) / 2;
        if (i + length > words) {
            return 0;
        }
        for (unsigned j = 0; j < run.slots; ++j) {
            const std::size_t at = i + RUN_HEAD_WORDS + j * RUN_SLOT_WORDS;
            run.offset[j] = wide(at);
            run.held[j] = static_cast<std::uint16_t>(word(at + 2));
        }
        run_levels_.resize(count);
        std::memcpy(run_levels_.data(), bytes_.data() + (i + head) * sizeof(std::uint32_t),
                    count * sizeof(std::uint16_t));
        run.varied = run_levels_.data();
        run.varied_from = run.begin / run.slots;
        hand_on();
        driven_ = run.driven;
        if (stream_ && stream_->receive_run) {
            if (!error_) {
                try {
                    stream_->receive_run(run);
                } catch (...) {
                    error_ = std::current_exception();
                }
            }
            levels_ = run.levels(run.end - 1);
        } else {
            levels_ = run.changes(levels_, [this](Time time, std::uint16_t levels) {
                if (samples_.size() == PIECE) {
                    hand_on();
                }
                samples_.push_back({time, levels, driven_});
            });
        }
        now_ = run.time(run.end - 1);
        return length;
    }

    void hand_on() {
        if (stream_ && !error_ && !broken_ && !samples_.empty()) {
            try {
                stream_->receive(samples_);
            } catch (...) {
                error_ = std::current_exception();
            }
        }
        samples_.clear();
    }

    const std::optional<PortStream>& stream_;
    // Each page of it is touched for the first time on the way: a reader's
    // bytes, a part of a run or two, no more.
    std::array<char, std::size_t{1} << 16> bytes_;
    std::size_t held_ = 0;
    Time now_ = 0;
    std::uint16_t driven_ = 0;
    std::uint16_t levels_ = 0;
    std::vector<PinSample> samples_;
    std::vector<std::uint16_t> run_levels_;
    std::exception_ptr error_;
    bool broken_ = false;
};

// Where the child says how far it got, for a watchdog report.
struct Progress {
    std::atomic<Time> now;
};

// ---- The child's side --------------------------------------------------------

// What the scenario reports: the child's own, since every run is a fresh fork.
std::map<std::string, std::int64_t> reported_values;
std::map<std::string, std::vector<std::uint8_t>> reported_blobs;

[[noreturn]] void finish_child(Board& board, SampleSender& sender, int fd, StopReason reason, const std::string& where,
                               std::chrono::steady_clock::time_point started) {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    board.run_finish_hooks();
    board.analyser.end_stream();
    sender.flush();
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
    SampleSender sender(stream_fd);
    if (options.stream) {
        board.analyser.stream(
            options.stream->port, [&sender](std::span<const PinSample> samples) { sender(samples); },
            [&sender](const PinRun& run) { sender.run(run); });
    }
    board.control.set_stop_handler([&board, &sender, fd, started](StopReason reason, const std::string& where) {
        finish_child(board, sender, fd, reason, where, started);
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
        finish_child(board, sender, fd, StopReason::Crashed, e.what(), started);
    }
    finish_child(board, sender, fd, StopReason::ScenarioDone, "?", started);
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
