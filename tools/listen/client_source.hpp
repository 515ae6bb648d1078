// Who a client counts as, for the bounds that are kept per client: its
// source (an address, or the /64 an IPv6 host is given) and the network
// that source belongs to (an IPv4 /24 or IPv6 /48), where changing address
// costs an attacker nothing.

#ifndef UTILMON_CLIENT_SOURCE_HPP_
#define UTILMON_CLIENT_SOURCE_HPP_

#include <boost/asio/ip/address.hpp>
#include <string>

namespace utilmon {

// The source a client address counts as: the IPv4 address (an IPv4-mapped
// IPv6 one too) or the IPv6 /64, as a short binary string. Any thread.
std::string sourceOf(const boost::asio::ip::address& address);

// The network of a sourceOf() value: its IPv4 /24 or IPv6 /48; any other
// string is a network of its own. Any thread.
std::string networkOf(const std::string& source);

}  // namespace utilmon

#endif  // UTILMON_CLIENT_SOURCE_HPP_
