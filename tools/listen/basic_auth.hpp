// HTTP basic authentication against the web configuration's bcrypt users.

#ifndef UTILMON_BASIC_AUTH_HPP_
#define UTILMON_BASIC_AUTH_HPP_

#include <map>
#include <string>
#include <unordered_set>

namespace utilmon {

class BasicAuth {
 public:
  struct Credentials {
    std::string user;
    std::string password;
  };

  // Takes the users and their hashes. Throws WebConfigError naming the user
  // when a hash is not a bcrypt hash ($2a$, $2b$ or $2y$, cost 4 to 31).
  explicit BasicAuth(const std::map<std::string, std::string>& users);

  // Reads an Authorization header's value ("Basic base64(user:password)").
  // False when it is not one. Any thread.
  static bool parse(const std::string& header, Credentials* out);

  // True when these credentials passed verify() before and were
  // remember()ed: no bcrypt. One thread at a time, with remember().
  bool remembered(const Credentials& credentials) const;

  // The bcrypt check, compared in constant time. Every check costs at least
  // the dearest user's bcrypt: an unknown user is checked against that
  // hash, a cheaper user against its own and then that one. Slow (tens of
  // milliseconds at cost 10) and reentrant: any thread, any number at once.
  bool verify(const Credentials& credentials) const;

  // Keeps a passed check for remembered(). The cache is bounded; when it is
  // full it starts again empty. One thread at a time, with remembered().
  void remember(const Credentials& credentials);

 private:
  std::string cacheKey(const Credentials& credentials) const;

  std::map<std::string, std::string> users_;
  std::string decoy_;  // hash checked for unknown users: the highest cost
  std::string salt_;   // random: keys are worthless outside this process
  std::unordered_set<std::string> passed_;
};

}  // namespace utilmon

#endif  // UTILMON_BASIC_AUTH_HPP_
