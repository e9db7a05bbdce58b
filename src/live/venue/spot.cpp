/*
 * Values and lists the holdings of a cash account by walking the marked symbols, hands targets to
 * the shared market-order path once negative ones are set to zero, and encodes bytes as Base64. A
 * holding without a mark appears in neither equity nor positions.
 */
#include "live/venue/spot.hpp"

#include <cmath>

#include <openssl/evp.h>

namespace kavora::live {

double SpotWallet::equity() const {
  wallet::MarkedTerms terms;
  for (const auto& [symbol, mark] : core.marks) terms.push(base_balance(symbol.view()) * mark);
  return terms.sum(funds());
}

std::vector<Units> SpotWallet::positions() const {
  std::vector<Units> out;
  for (const auto& [symbol, mark] : core.marks) {
    const double b = base_balance(symbol.view());
    // Balances up to 1e-8 count as flat.
    if (std::fabs(b) > 1e-8) out.push_back(Units{symbol, b});
  }
  return out;
}

Request SpotWallet::set_position(Units target) {
  if (target.units < -1e-8) {
    // Spot holds no shorts: the request is refused as such and the holding
    // goes to flat instead.
    core.log.rejections.push_back(
        wallet::Rejection{core.take_id(), target.symbol, wallet::WalletError::Unsupported, OrderKind::Market});
    core.log.trim();
    target.units = 0.0;
  }
  return send_market(target.symbol, target.units);
}

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 5 input bytes give 4 * ((5 +
  // 2) / 3) = 8 characters in a buffer of 9, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

}  // namespace kavora::live
