// The Python classes KrakenWallet and CoinbaseWallet. Every member but the
// constructor is the live family's shared one; only docstrings differ.
#include "live/spot_wallets.hpp"

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "errors/exceptions.hpp"
#include "live/coinbase/coinbase_wallet.hpp"
#include "live/kraken/kraken_wallet.hpp"
#include "live/live_members.hpp"
#include "strategy/order.hpp"
#include "strategy/wallet_members.hpp"

namespace kavora::py::live {

using bind::Ref;

namespace spot_detail {

using live_detail::Access;
namespace members = strategy::members;

// Both make functions resolve the quote currency here. Null (argument omitted) and None give USD;
// other text is copied as written, with no change of case, so EUR stays EUR.
std::string quote_arg(PyObject* q) {
  if (q == nullptr || q == Py_None) return "USD";
  return std::string(bind::to_str(q, "quote_ccy"));
}

// Two arguments are required, and quote_ccy may be missing, in which case its entry is null.
constexpr bind::Params<3> kKrakenMainnet{"mainnet", {"api_key", "api_secret", "quote_ccy"}, 2};
// Converts the two credentials and leaves everything else to make_kraken_wallet, including the
// default for quote_ccy, so C++ callers of that function get the same treatment.
Ref kraken_mainnet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kKrakenMainnet.fast(args, nargs, kwnames);
  std::string key(bind::to_str(a[0], "api_key"));
  // A view and not a copy: the text belongs to the Python argument, which the caller keeps alive
  // until this call returns. It must not be stored beyond that, whereas the key above is copied
  // because it is moved into the wallet.
  std::string_view secret = bind::to_str(a[1], "api_secret");
  return make_kraken_wallet(kavora::live::kraken::kDefaultBaseUrl, std::move(key), secret, a[2], "", 0);
}

// Has the same method name as the Kraken constructor but its own keyword names, so the two tables
// cannot be merged.
constexpr bind::Params<3> kCoinbaseMainnet{"mainnet", {"key_name", "private_key_pem", "quote_ccy"}, 2};
// Works like kraken_mainnet, with a PEM text in place of the Base64 secret. The key name is copied
// for the wallet, and the PEM is parsed within the call.
Ref coinbase_mainnet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCoinbaseMainnet.fast(args, nargs, kwnames);
  std::string name(bind::to_str(a[0], "key_name"));
  // Borrowed from the Python string for the length of the call, which is enough because
  // make_coinbase_wallet turns it into a key object before it returns.
  std::string_view pem = bind::to_str(a[1], "private_key_pem");
  return make_coinbase_wallet(kavora::live::coinbase::kDefaultBaseUrl, std::move(name), pem, a[2], "", 0);
}

using live_detail::m;
using live_detail::m0;
using live_detail::static_m;

// The members both spot classes share, after their constructor.
#define KAVORA_SPOT_MEMBERS                                                                                             \
  m<members::position<Access>>("position",                                                                              \
                               "position($self, symbol)\n--\n\nThe base-asset balance held for `symbol` (never "        \
                               "negative on spot), from\nthe cache."),                                                  \
      m<members::price<Access>>("price",                                                                                \
                                "price($self, symbol)\n--\n\nThe last price fed for `symbol` via `update`, or "         \
                                "`None` if never fed."),                                                                \
      m<live_detail::leverage>("leverage",                                                                              \
                               "leverage($self, symbol)\n--\n\n`None`, structurally — the same fact `can_short` "     \
                               "reports as `False`, said\nthe other way."),                                             \
      m0<live_detail::errors>("errors",                                                                                 \
                              "errors($self)\n--\n\nThe live errors this wallet has recorded, in order — every REST " \
                              "failure\n(the detail behind a raised `ValueError`, plus best-effort refresh /\n"         \
                              "fill-poll failures that have no return channel), as strings."),                          \
      m0<live_detail::refresh_account>("refresh_account",                                                               \
                                       "refresh_account($self)\n--\n\nForce an account-state refresh (balances) "       \
                                       "now.\n\nRaises `ValueError` (a `WalletError`) on a REST failure; `update` "     \
                                       "calls it each bar."),                                                           \
      m0<live_detail::snapshot_state>("snapshot_state",                                                                 \
                                      "snapshot_state($self)\n--\n\n`\"null\"` — a live account's book is **not** "   \
                                      "snapshotted.\n\nThe venue owns positions and cash, so they are re-read "         \
                                      "instead of replayed; this value is what the `wallet` part of a run state "       \
                                      "holds for a live run."),                                                         \
      m<live_detail::restore_state>("restore_state",                                                                    \
                                    "restore_state($self, state)\n--\n\nAccepts and ignores, for the same reason\n"     \
                                    "`snapshot_state` produces nothing: the account is\nre-read from the venue on "     \
                                    "the next call, which is the only source that\ncan be trusted about it."),          \
      m<live_detail::update>("update",                                                                                  \
                             "update($self, symbol, bar)\n--\n\nFeed `symbol`'s current bar (whose `close` marks "      \
                             "price) and return any\nfills polled for it.\n\n`bar` is a `Candle` or a bare price "      \
                             "float. The account cache is refreshed first."),                                           \
      m0<members::poll_fills<Access>>("poll_fills",                                                                     \
                                      "poll_fills($self)\n--\n\nPoll every traded symbol for fills booked out of "      \
                                      "band (not on a specific\n`update`) and return them — a fill on a symbol that " \
                                      "didn't tick this bar\nstill reaches the caller here."),                          \
      m<members::set<Access>>("set",                                                                                    \
                              "set($self, symbol, side, size)\n--\n\nSend a market order targeting `side` `size` of "   \
                              "`symbol`.\n\nReturns `None` (working); the fill surfaces from a later `update` or "      \
                              "`poll_fills`."),                                                                         \
      m<members::close<Access>>("close",                                                                                \
                                "close($self, symbol)\n--\n\nSend a market order flattening `symbol`.\n\nReturns "      \
                                "`None` (working); the fill surfaces from a later `update` or `poll_fills`."),          \
      m<members::set_position<Access>>(                                                                                 \
          "set_position",                                                                                               \
          "set_position($self, symbol, target)\n--\n\nSend a market order driving `symbol` to `target` base units "     \
          "(spot: a\nnegative target sells to flat).\n\nReturns `None` (working); the fill surfaces from a later "      \
          "`update` or `poll_fills`."),                                                                                 \
      m<members::set_stop<Access>>(                                                                                     \
          "set_stop",                                                                                                   \
          "set_stop($self, symbol, trigger, size=None)\n--\n\nRest a reduce-only stop-loss on `symbol` at `trigger` "   \
          "(a `stop_limit`\nsell).\n\nIdempotent and latest-wins per symbol (re-submit a stop to trail it). `size` "    \
          "is how much of the holding the leg takes off, all of it by default. Returns `None` (working until the leg "  \
          "triggers)."),                                                                                                \
      m<members::set_take_profit<Access>>(                                                                              \
          "set_take_profit",                                                                                            \
          "set_take_profit($self, symbol, trigger, size=None)\n--\n\nRest a reduce-only take-profit on `symbol` at "    \
          "`trigger` — the favourable\ntwin of `set_stop`, same reduce-only `size` semantics.\n\nIdempotent and "     \
          "latest-wins per symbol; returns `None` (working until the leg triggers)."),                                  \
      m<members::set_limit<Access>>(                                                                                    \
          "set_limit",                                                                                                  \
          "set_limit($self, symbol, side, size, limit)\n--\n\nRest a limit order on `symbol`: drive the position to "   \
          "`side · size` once\nthe market trades through `limit`, filling at that price or better.\n\nIdempotent and " \
          "latest-wins per symbol; returns `None` (working)."),                                                         \
      m<members::cancel<Access>>("cancel",                                                                              \
                                 "cancel($self, id)\n--\n\nCancel a working order by its `id` (see `Order.id`).\n\n"    \
                                 "A no-op for an id that matches no working order."),                                   \
      m<members::cancel_limit<Access>>("cancel_limit",                                                                  \
                                       "cancel_limit($self, symbol)\n--\n\nCancel any resting limit order on "          \
                                       "`symbol`.\n\nA no-op when no limit rests."),                                    \
      m<members::cancel_protective<Access>>("cancel_protective",                                                        \
                                            "cancel_protective($self, symbol)\n--\n\nCancel both resting protective "   \
                                            "legs (stop and take-profit) on `symbol`."),                                \
  {                                                                                                                     \
    nullptr, nullptr, 0, nullptr                                                                                        \
  }

// The constructor row comes first because the shared macro ends with the all-null row that closes
// the table; a row placed after the macro would not be seen by Python. In each docstring the text
// before the -- line is what Python exposes as the call signature. There is no refresh_leverage
// row, as that function casts to the OKX engine wallet.
PyMethodDef kraken_methods[] = {
    static_m<kraken_mainnet>(
        "mainnet",
        "mainnet(api_key, api_secret, quote_ccy=None)\n--\n\n"
        "A wallet against Kraken **production** (`https://api.kraken.com`).\n\n"
        "It trades real funds; Kraken has no demo Spot endpoint. `api_secret` is the Base64 text the venue "
        "displays; invalid Base64 raises `ValueError`. Nothing is sent while the wallet is built."),
    KAVORA_SPOT_MEMBERS,
};

// The macro is expanded a second time here, so an edit to a shared docstring or row changes both
// classes. Something that is true of one venue alone belongs in that venue's own table, next to
// its constructor.
PyMethodDef coinbase_methods[] = {
    static_m<coinbase_mainnet>(
        "mainnet",
        "mainnet(key_name, private_key_pem, quote_ccy=None)\n--\n\n"
        "A wallet against Coinbase **production** (`https://api.coinbase.com`).\n\n"
        "It trades real funds. `key_name` has the form `organizations/{org}/apiKeys/{key}`; `private_key_pem` is "
        "the key's EC private key in PEM form, and a PEM that does not parse as a P-256 key raises `ValueError`. "
        "Nothing is sent while the wallet is built."),
    KAVORA_SPOT_MEMBERS,
};

#undef KAVORA_SPOT_MEMBERS

// Expands to a complete braced initialiser including the closing null row, so nothing can be added
// after it. The two parameters are the docstrings that differ by venue, while the getters
// themselves are the same for both classes. The null setters make the properties read-only.
#define KAVORA_SPOT_GETSET(can_short_doc, sources_doc)                                                                \
  {                                                                                                                   \
    {"funds", &bind::getter_entry<members::get_funds<Access>>, nullptr,                                               \
     "The available cash balance (the quote-currency balance), from the cache.", nullptr},                            \
        {"equity", &bind::getter_entry<members::get_equity<Access>>, nullptr,                                         \
         "Mark-to-market account equity (quote balance plus marked base balances),\nfrom the cache.", nullptr},       \
        {"can_short", &bind::getter_entry<members::get_can_short<Access>>, nullptr, can_short_doc, nullptr},          \
        {"quote_ccy", &bind::getter_entry<members::get_quote_ccy<Access>>, nullptr,                                   \
         "The quote currency this wallet was built against — `\"USD\"` unless the\nconstructor's `quote_ccy` said " \
         "otherwise.",                                                                                                \
         nullptr},                                                                                                    \
        {"data_sources", &bind::getter_entry<members::get_data_sources<Access>>, nullptr, sources_doc, nullptr}, {    \
      nullptr, nullptr, nullptr, nullptr, nullptr                                                                     \
    }                                                                                                                 \
  }

// Adjacent string literals join into one macro argument, so the comma between the two arguments
// must stay outside the quotes.
PyGetSetDef kraken_getset[] = KAVORA_SPOT_GETSET(
    "`False` — this wallet trades Kraken as cash spot, so a position is an\nowned base-asset balance that cannot go "
    "negative.",
    "`[\"kraken\"]` — the venue this wallet trades.");
// These texts are only documentation: the values of can_short and data_sources come from the
// engine wallet through the shared getters, so a change there needs a matching edit here.
PyGetSetDef coinbase_getset[] = KAVORA_SPOT_GETSET(
    "`False` — Advanced Trade is spot, so a position is an owned base-asset\nbalance that cannot go negative.",
    "`[\"coinbase\"]` — the venue this wallet trades.");

#undef KAVORA_SPOT_GETSET

// Begins with two line breaks so that it forms a new paragraph after the class-specific text.
// Being a pointer and not a literal, it cannot be joined by the compiler, which is why the two
// docs below are built as std::string.
constexpr const char* kSpotUsage =
    "\n\nA position is a base-asset balance that is never negative and `funds` is the quote balance; a negative "
    "target sells to flat and the remainder is recorded as a rejection. Drive it like the paper wallet, calling "
    "`update` each bar: submitting an order returns `None`, and its fill lands later through `update` or "
    "`poll_fills`. A REST failure surfaces as a `ValueError` whose detail is also on `errors()`. The wallet blocks "
    "on each request, so it must be driven from synchronous Python.";

// Must stay above kraken_slots. Both are initialised when the program or module loads, in the
// order they stand in this file, and the slots take a pointer from this string.
const std::string kraken_doc =
    std::string(
        "A live `Wallet` over Kraken **spot** — the same order-flow surface as\n`PaperWallet`, but routed to "
        "Kraken's Spot REST API and\nauthenticated with an HMAC-SHA512 signature over a SHA256 prehash.\n\n"
        "Build one with `KrakenWallet.mainnet(...)`.") +
    kSpotUsage;
// Bound by the same order as kraken_doc: coinbase_slots reads its c_str() during initialisation,
// so the string has to be complete by then.
const std::string coinbase_doc =
    std::string(
        "A live `Wallet` over Coinbase Advanced Trade **spot** — the same order-flow\nsurface as "
        "`PaperWallet`, but routed to Coinbase's REST API and\nauthenticated with a per-request ES256 JWT.\n\n"
        "Build one with `CoinbaseWallet.mainnet(...)`.") +
    kSpotUsage;

// The doc pointer goes into the slot as it is now, so the string must not be changed or destroyed
// before the type is built; being const with static storage, it stays put. The const_cast is there
// because a slot holds a plain void pointer, and type creation copies the text without writing to
// it.
PyType_Slot kraken_slots[] = {
    {Py_tp_doc, const_cast<char*>(kraken_doc.c_str())},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<LiveHolder>)},
    {Py_tp_methods, kraken_methods},
    {Py_tp_getset, kraken_getset},
    {0, nullptr},
};
// Uses the same deallocator as Kraken because both classes box a LiveHolder; the venue shows only
// in the doc, the methods and the getset table.
PyType_Slot coinbase_slots[] = {
    {Py_tp_doc, const_cast<char*>(coinbase_doc.c_str())},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<LiveHolder>)},
    {Py_tp_methods, coinbase_methods},
    {Py_tp_getset, coinbase_getset},
    {0, nullptr},
};

// The same flags as for OkxWallet: no direct construction, no change of class attributes and, with
// the base-type flag left out, no subclasses.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
// The size, the deallocator and the accessors all have to name LiveHolder. Giving one class a
// different holder means changing all of them, and the shared live_detail members would no longer
// fit it.
PyType_Spec kraken_spec = {"kavora.KrakenWallet", sizeof(bind::Box<LiveHolder>), 0, kFlags, kraken_slots};
// The part of the name before the last dot becomes the module of the class, so Python shows it as
// kavora.CoinbaseWallet.
PyType_Spec coinbase_spec = {"kavora.CoinbaseWallet", sizeof(bind::Box<LiveHolder>), 0, kFlags, coinbase_slots};

// One cell for each class, since a shared cell would return whichever type was built first for
// both.
bind::OnceCell kraken_cell;
bind::OnceCell coinbase_cell;

}  // namespace spot_detail

// Builds the type at the first request and returns that same one later. The instance checks below
// depend on this, as they compare an object with the type returned here.
PyTypeObject* kraken_wallet_type() {
  return reinterpret_cast<PyTypeObject*>(
      spot_detail::kraken_cell.get([] { return bind::make_heap_type(&spot_detail::kraken_spec); }));
}
// Independent of the Kraken type: either can be built first, and asking for one does not build the
// other.
PyTypeObject* coinbase_wallet_type() {
  return reinterpret_cast<PyTypeObject*>(
      spot_detail::coinbase_cell.get([] { return bind::make_heap_type(&spot_detail::coinbase_spec); }));
}

// True for objects of the three live classes. The tests stop at the first match, so an OKX wallet
// is settled without asking for the spot types, while an unrelated object goes through all three
// and may cause types to be built that were not needed before.
bool is_live_wallet(PyObject* o) {
  return is_okx_wallet(o) || bind::is_instance(o, kraken_wallet_type()) || bind::is_instance(o, coinbase_wallet_type());
}

// The borrow flag for callers outside the class members. The object must be one that
// is_live_wallet accepts, because the box is read as a LiveHolder box.
bind::BorrowFlag& live_flag(PyObject* o) { return bind::box_of<LiveHolder>(o)->borrow; }
kavora::live::LiveWallet& live_account(PyObject* o) { return *bind::value_of<LiveHolder>(o).wallet; }

std::unique_ptr<wallet::Wallet> swap_in_placeholder(PyObject* o) {
  std::unique_ptr<kavora::live::LiveWallet> stand_in;
  if (is_okx_wallet(o))
    stand_in = std::make_unique<kavora::live::okx::OkxWallet>(kavora::live::okx::kDefaultBaseUrl, "", "", "");
  else if (bind::is_instance(o, kraken_wallet_type()))
    stand_in = kavora::live::kraken::KrakenWallet::placeholder();
  else
    stand_in = kavora::live::coinbase::CoinbaseWallet::placeholder();
  auto& slot = bind::value_of<LiveHolder>(o).wallet;
  // After the swap the names are reversed: stand_in holds the real account, and the object holds
  // the placeholder.
  std::swap(slot, stand_in);
  // Returned as the base type, which is why put_back has to recover the live type with a cast.
  return std::unique_ptr<wallet::Wallet>(std::move(stand_in));
}

// The counterpart of swap_in_placeholder. It expects the account that was taken from this same
// object, as the venue is not compared with the class of the object.
void put_back(PyObject* o, std::unique_ptr<wallet::Wallet> account) {
  // Yields null both for an empty pointer and for a wallet that is not a live one. In those cases
  // the object keeps what it holds, and a wallet passed in is destroyed on return.
  auto* live = dynamic_cast<kavora::live::LiveWallet*>(account.get());
  if (live == nullptr) return;
  // Gives up ownership before the holder takes the same pointer; without this both would delete
  // the wallet.
  account.release();
  bind::value_of<LiveHolder>(o).wallet.reset(live);  // the stand-in goes
}

// Builds the engine wallet through a factory that can fail, because the secret has to be decoded
// first, and wraps it in a Python object only when that worked.
Ref make_kraken_wallet(std::string base_url, std::string api_key, std::string_view api_secret, PyObject* quote_ccy,
                       std::string ca_file, long long clock_offset_ms) {
  // Resolved first, so a quote_ccy of the wrong type is reported before the secret is looked at.
  std::string quote = spot_detail::quote_arg(quote_ccy);
  // The settings are an argument of create, so the environment is read before create runs. With
  // both a malformed time-out variable and a bad secret, the time-out is the error that the caller
  // sees.
  auto w =
      kavora::live::kraken::KrakenWallet::create(std::move(base_url), std::move(api_key), api_secret, std::move(quote),
                                                 live_detail::settings_from_env(std::move(ca_file)));
  // The result is tested before it is dereferenced below, and the engine's own text becomes the
  // message of the Python exception.
  if (!w) throw errors::wallet_failure(w.error().display());
  (*w)->clock_offset = std::chrono::milliseconds(clock_offset_ms);
  // Moves the wallet out of the result into the holder, so the local result is left with an empty
  // pointer and must not be used again.
  return bind::make_box(kraken_wallet_type(), LiveHolder{std::move(*w)});
}

// Differs from the Kraken version in that the key is parsed here and the wallet constructor
// receives a finished key object.
Ref make_coinbase_wallet(std::string base_url, std::string key_name, std::string_view private_key_pem,
                         PyObject* quote_ccy, std::string ca_file, long long clock_offset_ms) {
  std::string quote = spot_detail::quote_arg(quote_ccy);
  // Parsed before the settings are read, so a bad PEM is reported ahead of a malformed time-out
  // variable, the reverse of the order for Kraken.
  auto key = kavora::live::coinbase::parse_private_key(private_key_pem);
  if (!key) throw errors::wallet_failure(key.error().display());
  // The parsed key is moved into the wallet, so it is held there and not left behind in this
  // function.
  auto w = std::make_unique<kavora::live::coinbase::CoinbaseWallet>(std::move(base_url), std::move(key_name),
                                                                    std::move(*key), std::move(quote),
                                                                    live_detail::settings_from_env(std::move(ca_file)));
  // Whole seconds, unlike the milliseconds of the other two wallets. The integer division drops
  // the rest towards zero: 1999 gives 1 s, -1500 gives -1 s, and an offset under a second gives 0.
  w->clock_offset = std::chrono::seconds(clock_offset_ms / 1000);
  // The offset is set before this point, so the Python object is complete when the caller first
  // sees it.
  return bind::make_box(coinbase_wallet_type(), LiveHolder{std::move(w)});
}

}  // namespace kavora::py::live
