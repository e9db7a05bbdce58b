/*
 * Plans, downloads and decodes a symbol's archive files for a time window, and lists the tradable
 * symbols from the exchange's REST endpoint. A plan is a list of URLs ordered by kind and then by
 * period. One thread per file fetches, unzips and decodes, and hands its outcome through a
 * mutex-guarded queue to the calling thread, which puts results back in plan order. A process-wide
 * gate limits how many threads unzip and decode at once. A missing file is tolerated, while an
 * error or a cancel stops the threads still running and joins them before control leaves.
 */
#include "sources/archive/vision.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "net/text.hpp"
#include "sources/binance.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kavora::sources::archive {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// Three files decoded at once (as many as the runtime's two workers and
// the calling thread): the texts in memory at a time, beside the bodies of
// the transfers in flight.
// Waiting files go in plan order (the lowest index first), so that the
// files at the front, which assembly takes first, are ready first.
class DecodeGate {
 public:
  // Blocks until a slot is free and no lower index is waiting. The wait does not watch a cancel
  // token, so the caller checks its own after getting in.
  void acquire(std::size_t index) {
    std::unique_lock<std::mutex> l(m_);
    // A multiset, because windows running at the same time share the gate and may both wait with,
    // say, index 0. Erasing by iterator then removes this entry and not its twin.
    const auto me = waiting_.insert(index);
    cv_.wait(l, [&] { return free_ > 0 && *waiting_.begin() == index; });
    waiting_.erase(me);
    --free_;
    // A waiter that was not the lowest may have woken and slept again before this entry left the
    // set. With slots still free it must be told to look again, or it would sit until the next
    // release.
    if (free_ > 0) cv_.notify_all();
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(m_);
      ++free_;
    }
    // Waking one thread could pick a waiter that is not the lowest, which would go back to sleep
    // and leave the slot idle.
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::multiset<std::size_t> waiting_;
  int free_ = 3;
};
DecodeGate& decode_gate() {
  static DecodeGate gate;
  return gate;
}

// The most bars a window can hold (distinct buckets of its raw times), or
// 0 when that is more than is worth reserving for at once.
std::size_t most_bars(const Window& w) noexcept {
  constexpr std::uint64_t kMost = std::uint64_t{1} << 22;
  if (w.until <= w.since) return 0;
  // A month is at least 28 days.
  std::optional<std::int64_t> len = w.interval.length_ms();
  // The shortest month gives the highest count, so the result stays an upper bound. Capping n at 1
  // << 20 keeps the product near 2.5e15, well inside 64 bits.
  if (w.interval.unit == Unit::Month) len = 28 * kDayMs * std::min<std::int64_t>(w.interval.n, 1 << 20);
  if (!len || *len <= 0) return 0;
  // Subtracted as unsigned, since a very early since and a very late until could overflow a signed
  // difference.
  const std::uint64_t span = static_cast<std::uint64_t>(w.until) - static_cast<std::uint64_t>(w.since);
  // One bar more than an aligned window needs, for a start inside a bucket. One day of hourly bars
  // gives 86,399,999 / 3,600,000 + 2 = 25: 24 when aligned, 25 when the window starts at half
  // past.
  const std::uint64_t bars = (span - 1) / static_cast<std::uint64_t>(*len) + 2;
  return bars > kMost ? 0 : static_cast<std::size_t>(bars);
}

std::string month_label(const time::DateTime& d) { return fmt::format("{:04}-{:02}", d.year, d.month); }

const char* market_segment(bool futures) noexcept { return futures ? "futures/um" : "spot"; }

// What one job hands back: an error, an absent file or records. The index ties it to its plan
// entry, because outcomes arrive in order of completion.
struct Outcome {
  std::size_t index = 0;
  bool absent = false;
  std::optional<SourceError> error;
  FileRecords records;
};

// One download: the request, the 404 rule, then the member unzipped and
// decoded on this thread as soon as the body is in.
Outcome fetch_one(const net::HttpClient& client, std::size_t index, const PlanEntry& e, const FetchOptions& o,
                  const SchemaPtr& atoms_schema, const net::CancelToken& token) {
  Outcome out;
  out.index = index;
  net::Request req;
  req.url = e.url;
  auto resp = client.send(req, token);
  if (!resp) {
    out.error = SourceError::network(std::move(resp.error().text));
    return out;
  }
  // A 404 means the archive holds no file for that period, which is a normal result and must be
  // told apart before other statuses become errors.
  if (resp->status == 404) {
    out.absent = true;
    return out;
  }
  if (!resp->success()) {
    out.error = map_http_error(*resp);
    return out;
  }
  // The status can be a success while the transfer broke off later, so the body is checked
  // separately before use.
  if (resp->body_error) {
    out.error = SourceError::network(std::move(*resp->body_error));
    return out;
  }
  std::string body = std::move(resp->body);
  decode_gate().acquire(index);
  // Gives the slot back on every way out, exceptions included. The text is declared later and so
  // is destroyed first, which means its memory is gone before another thread is let in.
  struct Release {
    ~Release() { decode_gate().release(); }
  } release;
  // The window may have been closed while this thread waited at the gate, and then the unzip and
  // decode would be wasted work.
  token.check();
  auto text = unzip_single(body, o.max_inflated);
  // The compressed bytes are not needed for decoding, so they are dropped before the records are
  // built.
  body = std::string();
  if (!text) {
    out.error = SourceError::decode(fmt::format("{}: {}", e.url, text.error()));
    return out;
  }
  out.records = decode_file(e.kind, e.url, *text, o.window, atoms_schema);
  return out;
}

}  // namespace

const char* path_word(Archive kind) noexcept {
  switch (kind) {
    case Archive::Klines: return "klines";
    case Archive::FundingRate: return "fundingRate";
    case Archive::PremiumIndexKlines: return "premiumIndexKlines";
    case Archive::Metrics: return "metrics";
  }
  return "";
}

const char* vision_interval_token(Interval iv, bool futures) noexcept {
  // The REST tokens, but for the month ("1mo") and without "3d"; futures
  // files exist for hours and the day only.
  if (futures && iv.unit != Unit::Hour && iv.unit != Unit::Day) return nullptr;
  if (iv.unit == Unit::Day && iv.n != 1) return nullptr;
  if (iv.unit == Unit::Month) return iv.n == 1 ? "1mo" : nullptr;
  return binance_interval_token(iv);
}

// Labels of the files that cover the half-open window from since to until, oldest first: days for
// metrics, months for the other kinds. An empty or reversed window gives no labels.
std::vector<std::string> periods(Archive kind, std::int64_t since, std::int64_t until) {
  std::vector<std::string> out;
  if (until <= since) return out;
  if (kind == Archive::Metrics) {
    std::int64_t d = since / kDayMs * kDayMs;
    // Division truncates toward zero, so a time before 1970 lands on the following midnight. For
    // since = -1, d is first 0 and is moved back to -86,400,000, the day that holds it.
    if (d > since) d -= kDayMs;
    while (d < until) {
      const auto dt = Timestamp(d).to_datetime();
      if (!dt) break;
      out.push_back(fmt::format("{:04}-{:02}-{:02}", dt->year, dt->month, dt->day));
      if (d > INT64_MAX - kDayMs) break;
      d += kDayMs;
    }
    return out;
  }
  const auto a = Timestamp(since).to_datetime();
  // until is exclusive: a window ending at midnight on 1 March has February as its last month. The
  // guard above keeps this instant from falling before since, so the month loop is sure to reach
  // its end.
  const auto b = Timestamp(until - 1).to_datetime();
  if (!a || !b) return out;
  std::int32_t y = a->year;
  std::uint32_t m = a->month;
  for (;;) {
    out.push_back(month_label(time::DateTime{y, m, 1}));
    if (y == b->year && m == b->month) break;
    if (++m == 13) m = 1, ++y;
  }
  return out;
}

// Symbol and token are put in as given, so the caller must have escaped the symbol. Funding and
// metrics paths do not use the token.
std::string archive_url(Archive kind, bool futures, std::string_view base, std::string_view symbol,
                        std::string_view token, std::string_view label) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const char* m = market_segment(futures);
  switch (kind) {
    case Archive::Klines:
    case Archive::PremiumIndexKlines:
      return fmt::format("{}/data/{}/monthly/{}/{}/{}/{}-{}-{}.zip", base, m, path_word(kind), symbol, token, symbol,
                         token, label);
    case Archive::FundingRate:
      return fmt::format("{}/data/{}/monthly/fundingRate/{}/{}-fundingRate-{}.zip", base, m, symbol, symbol, label);
    case Archive::Metrics:
      return fmt::format("{}/data/{}/daily/metrics/{}/{}-metrics-{}.zip", base, m, symbol, symbol, label);
  }
  return {};
}

// Runs the plan with a bounded number of jobs and returns the files that exist, in plan order. The
// first error collected is returned, and a cancel by the caller leaves as net::Cancelled.
SourceResult<std::vector<FileRecords>> fetch_concurrently(const net::HttpClient& client,
                                                          std::span<const PlanEntry> plan, const FetchOptions& options,
                                                          const net::CancelToken& token) {
  std::vector<FileRecords> files;
  if (plan.empty()) return files;
  token.check();
  // The window's own token: set on the first error (or the caller's
  // cancel), it aborts every transfer still in flight.
  const net::CancelToken window;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Outcome> done;
  // Kline files alone (one kind, one month after another) are decoded into
  // atoms. Declared before the jobs, which read it until they are joined.
  SchemaPtr atoms_schema;
  // The futures plans built below mix kinds, so for them the schema stays null and the gathering
  // step is off.
  if (std::all_of(plan.begin(), plan.end(), [](const PlanEntry& e) { return e.kind == Archive::Klines; }))
    atoms_schema = options.schema;
  std::vector<std::thread> jobs;
  jobs.reserve(plan.size());
  // Must be declared after everything the jobs use, so that its destructor runs first. Destroying
  // a thread that is still joinable would end the process.
  struct Stop {
    const net::CancelToken& window;
    std::vector<std::thread>& jobs;
    ~Stop() {
      window.cancel();
      for (auto& j : jobs)
        if (j.joinable()) j.join();
    }
  } stop_all{window, jobs};

  std::size_t next = 0;
  auto start = [&] {
    const std::size_t i = next++;
    // The index is copied because next moves on, and the thread gets its own client. Jobs are
    // added in plan order, so jobs[i] belongs to plan[i].
    jobs.emplace_back([&, i, client] {
      Outcome o;
      bool keep = true;
      // An exception escaping a thread would terminate the program, so failures are turned into
      // outcomes that the collector can return.
      try {
        o = fetch_one(client, i, plan[i], options, atoms_schema, window);
      } catch (const net::Cancelled&) {
        keep = false;  // the window was closed; nobody collects this one
      } catch (const std::exception& e) {
        o = Outcome{i, false, SourceError::decode(fmt::format("archive task panicked: {}", e.what())), {}};
      } catch (...) {
        o = Outcome{i, false, SourceError::decode("archive task panicked: unknown exception"), {}};
      }
      if (!keep) return;
      {
        std::lock_guard<std::mutex> l(m);
        done.push_back(std::move(o));
      }
      cv.notify_all();
    });
  };
  // At least one job and no more than there are files: with 5 files, a concurrency of 0 starts 1
  // and a concurrency of 8 starts 5.
  const std::size_t width = std::min(std::max<std::size_t>(options.concurrency, 1), plan.size());
  for (std::size_t k = 0; k < width; ++k) start();

  std::vector<std::optional<FileRecords>> got(plan.size());
  // Kept apart from got, since an absent file has arrived but has no records. Gathering can step
  // over it instead of waiting for it.
  std::vector<bool> arrived(plan.size(), false);
  // Files decoded into atoms are gathered into one list, in plan order and
  // while later files still download and decode, as long as each comes
  // wholly after the one before. The list is reserved for the most bars the
  // window holds (its pages are taken only as atoms arrive) and is handed
  // to the first of the gathered files.
  const std::size_t bound = atoms_schema ? most_bars(options.window) : 0;
  std::vector<Atom> gathered;
  // owner equal to plan.size() means that no file has been gathered yet.
  std::size_t gather_at = 0, owner = plan.size();
  bool gathering = bound > 0;
  auto gather = [&] {
    for (; gathering && gather_at < plan.size() && arrived[gather_at]; ++gather_at) {
      if (!got[gather_at] || got[gather_at]->empty()) continue;
      FileRecords& f = *got[gather_at];
      // Ends gathering for good at the first file that does not fit, for example one starting at
      // or before the last gathered time. Earlier files stay in the list; this one and later ones
      // keep their own atoms.
      if (f.atoms.empty() || f.atoms_schema != atoms_schema ||
          (!gathered.empty() && f.atoms.front().time->ms <= gathered.back().time->ms)) {
        gathering = false;
        break;
      }
      if (owner == plan.size()) {
        try {
          gathered.reserve(bound);
        } catch (const std::exception&) {
          // Too little memory for the full reservation is not an error: the files just keep their
          // separate lists.
          gathering = false;
          break;
        }
        owner = gather_at;
      }
      append_atoms(gathered, f.atoms, false);
    }
  };
  for (std::size_t collected = 0; collected < plan.size(); ++collected) {
    Outcome o;
    {
      std::unique_lock<std::mutex> l(m);
      while (done.empty()) {
        // The caller's token does not signal cv, so the wait wakes every 20 ms to look at it.
        if (token.cancelled() || token.poll()) {
          l.unlock();
          throw net::Cancelled();
        }
        cv.wait_for(l, std::chrono::milliseconds(20));
      }
      o = std::move(done.front());
      done.pop_front();
    }
    // The job has already queued its outcome and is about to end, so this join is short.
    jobs[o.index].join();
    if (o.error) return Err(std::move(*o.error));
    const std::size_t index = o.index;
    if (!o.absent) got[index] = std::move(o.records);
    arrived[index] = true;
    // A new job starts once one has been collected, which keeps the number running at width. With
    // 10 files and width 4, four start at once and six follow one by one.
    if (next < plan.size()) {
      if (options.pause.count() > 0) client.pause(options.pause, token);
      start();
    }
    // Comes after the start, so the next download is under way while atoms are being copied.
    gather();
  }
  if (owner < plan.size()) {
    // A window much wider than its bars: the list is cut to size.
    if (gathered.capacity() / 2 > gathered.size()) gathered.shrink_to_fit();
    // owner was set from a file that has records, so the optional holds a value here.
    got[owner]->atoms = std::move(gathered);
  }
  for (auto& g : got)
    if (g) files.push_back(std::move(*g));
  return files;
}

BinanceVision::BinanceVision(bool futures_market, net::HttpSettings http)
    : futures(futures_market), client(std::move(http)) {}

// An interval without archive files and an empty window both give an empty plan, so atoms() checks
// the interval itself first.
std::vector<PlanEntry> BinanceVision::plan(std::string_view symbol, Interval interval, std::int64_t since,
                                           std::int64_t until) const {
  std::vector<PlanEntry> out;
  const char* tok = vision_interval_token(interval, futures);
  if (tok == nullptr) return out;
  const std::string sym = net::percent_encode_segment(symbol);
  static constexpr Archive kSpot[] = {Archive::Klines};
  static constexpr Archive kFutures[] = {Archive::Klines, Archive::FundingRate, Archive::PremiumIndexKlines,
                                         Archive::Metrics};
  for (const Archive kind : futures ? std::span<const Archive>(kFutures) : std::span<const Archive>(kSpot))
    for (const std::string& label : periods(kind, since, until))
      out.push_back({kind, archive_url(kind, futures, base_url, sym, tok, label)});
  return out;
}

SourceTask<std::vector<Atom>> BinanceVision::atoms(std::string_view symbol, Interval interval, Timestamp since,
                                                   std::optional<Timestamp> until) const {
  using Out = SourceResult<std::vector<Atom>>;
  // The task may run after this call has returned, so it holds copies of the object and the
  // symbol, not references.
  return SourceTask<std::vector<Atom>>([self = *this, sym = std::string(symbol), interval, since,
                                        until](const net::CancelToken& token) -> Out {
    if (vision_interval_token(interval, self.futures) == nullptr)
      return Err(SourceError::unsupported_interval(interval));
    const SchemaPtr schema = binance_vision_schema(self.futures);
    // Without an until, the window ends at the time the task runs, not when it was created.
    const std::int64_t end =
        until
            ? until->ms
            : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // These would be an empty or a directory step in the URL path instead of a symbol's name.
    if (sym.empty() || sym == "." || sym == "..")
      return Err(SourceError::unknown_symbol(fmt::format("{} names no archive path", text::debug_str(sym))));
    const std::vector<PlanEntry> plan = self.plan(sym, interval, since.ms, end);
    FetchOptions o;
    o.pause = self.pause;
    o.concurrency = self.concurrency;
    o.max_inflated = self.max_inflated;
    o.window = Window{interval, since.ms, end};
    o.schema = schema;
    auto files = fetch_concurrently(self.client, plan, o, token);
    if (!files) return Err(std::move(files).error());
    // Files were planned but every one was absent, which is taken as an unknown symbol. A plan
    // that was empty to begin with goes on to assemble. labels cannot be empty here, as the plan's
    // first entry came from the same periods.
    if (!plan.empty() && files->empty()) {
      const auto labels = periods(plan.front().kind, since.ms, end);
      return Err(SourceError::unknown_symbol(
          fmt::format("binance archive has no {} files for {} ({}) from {} to {}", path_word(plan.front().kind), sym,
                      self.futures ? "futures" : "spot", labels.front(), labels.back())));
    }
    return assemble(std::move(*files), schema);
  });
}

SourceTask<std::vector<std::string>> BinanceVision::tickers() const {
  using Out = SourceResult<std::vector<std::string>>;
  std::string url = exchange_info_url;
  if (url.empty())
    url = futures ? "https://fapi.binance.com/fapi/v1/exchangeInfo" : "https://api.binance.com/api/v3/exchangeInfo";
  return SourceTask<std::vector<std::string>>([url, client = client,
                                               fut = futures](const net::CancelToken& token) -> Out {
    net::Request req;
    req.url = url;
    auto resp = client.send(req, token);
    if (!resp) return Err(SourceError::network(std::move(resp.error().text)));
    if (!resp->success()) return Err(map_http_error(*resp));
    if (resp->body_error) return Err(SourceError::decode("exchangeInfo JSON: " + *resp->body_error));
    auto parsed = json::parse_unique_keys(resp->body);
    if (!parsed) return Err(SourceError::decode("exchangeInfo JSON: " + parsed.error()));
    std::vector<std::string> out;
    static constexpr json::FieldSpec kInfo[] = {{"symbols", false}};
    static constexpr json::FieldSpec kSymbol[] = {{"symbol", true}, {"status", false}, {"contractType", false}};
    const Status st = json::read_record(*parsed, "ExchangeInfo", kInfo, [&](std::size_t, const Json& list) -> Status {
      auto arr = json::to_array(list);
      if (!arr) return fail(arr.error());
      for (const Json& s : **arr) {
        // Slots follow the order of kSymbol. A field that is not delivered stays empty, so an
        // entry without a status fails the TRADING test and is left out.
        std::string fields[3];
        KAVORA_TRY(json::read_record(s, "ExchangeSymbol", kSymbol, [&](std::size_t i, const Json& v) -> Status {
          if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
          fields[i] = v.get<std::string>();
          return {};
        }));
        // Spot takes any trading symbol, while futures must also be perpetual, which leaves out
        // dated contracts.
        if (fields[1] == "TRADING" && (!fut || fields[2] == "PERPETUAL")) out.push_back(std::move(fields[0]));
      }
      return {};
    });
    if (!st) return Err(SourceError::decode("exchangeInfo JSON: " + st.error()));
    std::stable_sort(out.begin(), out.end());
    return out;
  });
}

}  // namespace kavora::sources::archive
