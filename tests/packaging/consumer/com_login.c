/* com_login NAME < password: creates Quenlor.Users by ProgID and prints the
 * rights number CheckUser gives. */
#include <quenlor/quenlor_com.h>

#include <stdio.h>
#include <string.h>

/* Passes the name and one password line from stdin to a COM object through its C vtable; exit 2
   means bad usage or no input, 1 a failed HRESULT. */
int main(int argc, char** argv) {
  char password[256];
  _Users* users = NULL;
  int32_t right = 0;
  if (argc != 2 || !fgets(password, sizeof password, stdin)) return 2;
  /* Without a newline strcspn gives the string's length, so the text stays unchanged. */
  password[strcspn(password, "\n")] = '\0';
  HRESULT hr = QuenlorCreateInstanceByProgID("Quenlor.Users", &IID__Users, (void**)&users);
  if (FAILED(hr)) {
    fprintf(stderr, "creating Quenlor.Users: 0x%08X\n", (unsigned)hr);
    return 1;
  }
  BSTR name = QuenlorSysAllocStringUtf8(argv[1]), pw = QuenlorSysAllocStringUtf8(password);
  hr = users->lpVtbl->CheckUser(users, name, pw, &right);
  /* Freed before hr is tested, so the failure return leaks nothing. */
  SysFreeString(name);
  SysFreeString(pw);
  users->lpVtbl->Release(users);
  if (FAILED(hr)) return 1;
  printf("%d\n", (int)right);
  return 0;
}
