/*
 * Copies computed line values into new NumPy arrays, one per line in the same order.
 */
#include "carriers/multi.hpp"

#include <algorithm>

namespace kavora::py::carriers {

std::vector<bind::Ref> build_multi(const std::vector<std::vector<double>>& lines) {
  std::vector<bind::Ref> arrays;
  arrays.reserve(lines.size());
  for (const std::vector<double>& values : lines) {
    bind::Ref array = convert::empty_f64_array(values.size());
    {
      // The inner scope ends the writable view before the array reference is moved away.
      convert::WritableF64 out(array.get());
      std::copy_n(values.data(), std::min(values.size(), out.size()), out.data());
    }
    arrays.push_back(std::move(array));
  }
  return arrays;
}

}  // namespace kavora::py::carriers
