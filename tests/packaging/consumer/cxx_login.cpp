// cxx_login NAME < password: prints the rights number CheckUser gives.
#include <quenlor/users.hpp>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string password;
  std::getline(std::cin, password);
  quenlor::Users users;
  std::cout << users.CheckUser(quenlor::FromUtf8(argv[1]), quenlor::FromUtf8(password)) << "\n";
  return 0;
}
