#pragma once
// The model entries of the four legs of the costs document, how each is read
// from its JSON form and the cost model each builds.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "spec/costs/reader.hpp"
#include "wallet/costs.hpp"

namespace kavora::spec::costs {

// Commission models nest (a composite's parts, a max's sides) at most this deep.
inline constexpr int kMaxCommissionDepth = 64;

struct CommissionSpec {
  struct None {};
  struct Fixed {
    double amount = 0.0;
  };
  struct Percentage {
    double rate = 0.0;
  };
  struct PerUnit {
    double rate = 0.0;
  };
  struct Composite {
    std::vector<CommissionSpec> parts;
  };
  struct Max {
    std::unique_ptr<CommissionSpec> lhs, rhs;
  };
  std::variant<None, Fixed, Percentage, PerUnit, Composite, Max> v;

  CommissionSpec() = default;
  CommissionSpec(const CommissionSpec& o);
  CommissionSpec& operator=(const CommissionSpec& o);
  CommissionSpec(CommissionSpec&&) noexcept = default;
  CommissionSpec& operator=(CommissionSpec&&) noexcept = default;

  static Result<CommissionSpec> read(const Json& j, Source src = Source::Value);
  std::unique_ptr<wallet::CommissionModel> build() const;
};

struct SpreadSpec {
  struct None {};
  struct Bps {
    double bps = 0.0;
  };
  struct Absolute {
    double amount = 0.0;
  };
  std::variant<None, Bps, Absolute> v;

  static Result<SpreadSpec> read(const Json& j, Source src = Source::Value);
  std::unique_ptr<wallet::SpreadModel> build() const;
};

struct SlippageSpec {
  struct None {};
  struct Bps {
    double bps = 0.0;
    std::optional<double> stop_multiplier;  // 1.5 when absent
  };
  struct VolumeParticipation {
    double coefficient = 0.0;
    std::optional<double> exponent;         // 0.5 when absent
    std::optional<double> stop_multiplier;  // 1.5 when absent
  };
  std::variant<None, Bps, VolumeParticipation> v;

  static Result<SlippageSpec> read(const Json& j, Source src = Source::Value);
  std::unique_ptr<wallet::SlippageModel> build() const;
};

struct CarrySpec {
  struct Rates {
    std::optional<double> rate, long_rate, short_rate;
  };
  struct None {};
  struct Funding {
    std::optional<std::string> column;  // "funding_rate" when absent
  };
  struct Annual {
    Rates rates;
  };
  struct Both {
    std::optional<std::string> column;
    Rates rates;
  };
  std::variant<None, Funding, Annual, Both> v;

  static Result<CarrySpec> read(const Json& j, Source src = Source::Value);
  std::unique_ptr<wallet::CarryModel> build() const;
};

// The yearly rates a carry model charges: `long` / `short` where given,
// else `rate`, else 0; then a non-finite or negative rate becomes 0.
struct EffectiveRates {
  double long_rate = 0.0, short_rate = 0.0;
};
EffectiveRates effective_rates(const CarrySpec::Rates& r);

inline constexpr const char* kDefaultFundingColumn = "funding_rate";
// What a slippage model leaves out: its stops and take-profits slip by this
// multiple of its move, and volume participation takes this exponent.
inline constexpr double kDefaultStopMultiplier = 1.5;
inline constexpr double kDefaultParticipationExponent = 0.5;

// The model names a leg ("commission", "spread", "slippage", "carry") reads,
// in the order its reader lists them; empty for any other word.
std::span<const std::string_view> model_names(std::string_view leg) noexcept;

}  // namespace kavora::spec::costs
