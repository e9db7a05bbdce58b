#include "metrics/normal.hpp"

#include <boost/math/special_functions/erf.hpp>

namespace kavora::metrics {

namespace {
namespace bp = boost::math::policies;
// Out-of-domain arguments give NaN and the poles give infinities: no throw.
using Quiet = bp::policy<bp::domain_error<bp::ignore_error>, bp::pole_error<bp::ignore_error>,
                         bp::overflow_error<bp::ignore_error>, bp::evaluation_error<bp::ignore_error>>;
}  // namespace

double normal_cdf(double z) { return 0.5 * boost::math::erfc(-z / kSqrt2, Quiet()); }

double normal_inv_cdf(double p) { return -kSqrt2 * boost::math::erfc_inv(2.0 * p, Quiet()); }

}  // namespace kavora::metrics
