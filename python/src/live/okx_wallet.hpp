#pragma once
// The live Python wallet classes: one engine venue wallet per object, driven
// with the interpreter lock held (each request is bounded by the wallet's
// connect and read time-outs).
#include <memory>

#include "bind/box.hpp"
#include "live/okx/okx_wallet.hpp"

namespace kavora::py::live {

// What a live wallet object holds: its engine wallet, nothing else.
struct LiveHolder {
  std::unique_ptr<kavora::live::LiveWallet> wallet;
};

PyTypeObject* okx_wallet_type();
inline bool is_okx_wallet(PyObject* o) { return bind::is_instance(o, okx_wallet_type()); }

// The connect and read time-outs of `settings` from KAVORA_CONNECT_TIMEOUT and
// KAVORA_READ_TIMEOUT (seconds) when set; a value that is not a positive
// number of seconds (at most a day) is a ValueError naming the variable.
// Read at each construction of a client that goes out to a service.
void timeouts_from_env(net::HttpSettings& settings);

// A new OkxWallet object over an engine wallet built for `base_url`; the
// time-outs come from KAVORA_CONNECT_TIMEOUT and KAVORA_READ_TIMEOUT
// (seconds) when set.
bind::Ref make_okx_wallet(std::string base_url, std::string api_key, std::string api_secret, std::string passphrase,
                          PyObject* td_mode, bool demo, std::string ca_file, long long clock_offset_ms);

}  // namespace kavora::py::live
