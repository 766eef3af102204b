#include "cv/app/unit_state.hpp"

namespace cv::app {

// As the manager escapes a name into a path label: letters and digits stay
// (a leading digit does not), every other byte becomes "_" and two hex digits.
std::string unit_object_path(std::string_view unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "/org/freedesktop/systemd1/unit/";
  if (unit.empty()) return out + "_";
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const auto c = static_cast<unsigned char>(unit[i]);
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (alpha || (digit && i > 0)) {
      out += static_cast<char>(c);
    } else {
      out += '_';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

bool unit_stopped(GVariant* changed) {
  if (!changed || !g_variant_is_of_type(changed, G_VARIANT_TYPE_VARDICT)) return false;
  const gchar* state = nullptr;
  if (!g_variant_lookup(changed, "ActiveState", "&s", &state) || !state) return false;
  const std::string_view s = state;
  return s != "active" && s != "reloading" && s != "refreshing";
}

}  // namespace cv::app
