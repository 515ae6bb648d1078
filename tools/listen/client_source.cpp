#include "client_source.hpp"

namespace utilmon {

std::string sourceOf(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::string("4") + std::string(bytes.begin(), bytes.end());
  }
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return sourceOf(
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  }
  // One host is given a /64 at least: its addresses count as one.
  const auto bytes = v6.to_bytes();
  return std::string("6") + std::string(bytes.begin(), bytes.begin() + 8);
}

std::string networkOf(const std::string& source) {
  // A /24 holds a small site or one customer of a host; a /48 is the
  // usual IPv6 site.
  if (source.size() == 5 && source[0] == '4') return source.substr(0, 4);
  if (source.size() == 9 && source[0] == '6') return source.substr(0, 7);
  return source;
}

}  // namespace utilmon
