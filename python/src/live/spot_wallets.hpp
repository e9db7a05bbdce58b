#pragma once
// The live Python wallet classes over the two spot venues, KrakenWallet and
// CoinbaseWallet: the OKX class's shared members with spot wording.
#include <string>

#include <memory>

#include "bind/box.hpp"
#include "live/venue/live_wallet.hpp"

namespace kavora::py::live {

PyTypeObject* kraken_wallet_type();
PyTypeObject* coinbase_wallet_type();
// Any of the three live classes.
bool is_live_wallet(PyObject* o);

// What a run needs of a live wallet object (any of the three classes): its
// borrow flag and account, and the swap of the account for an inert
// stand-in (no credentials, nothing sent) for the run's duration.
bind::BorrowFlag& live_flag(PyObject* o);
kavora::live::LiveWallet& live_account(PyObject* o);
std::unique_ptr<wallet::Wallet> swap_in_placeholder(PyObject* o);
void put_back(PyObject* o, std::unique_ptr<wallet::Wallet> account);

// A new KrakenWallet / CoinbaseWallet object over an engine wallet built for
// `base_url`; a secret or key that does not decode raises WalletError.
bind::Ref make_kraken_wallet(std::string base_url, std::string api_key, std::string_view api_secret,
                             PyObject* quote_ccy, std::string ca_file, long long clock_offset_ms);
bind::Ref make_coinbase_wallet(std::string base_url, std::string key_name, std::string_view private_key_pem,
                               PyObject* quote_ccy, std::string ca_file, long long clock_offset_ms);

}  // namespace kavora::py::live
