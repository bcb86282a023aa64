/* A module for the tests of pam_quenlor: it stands for an earlier module in
 * the stack that has already asked for the password. With `token=TEXT` it
 * sets PAM_AUTHTOK to TEXT; it always succeeds. */
#include <security/pam_modules.h>
#include <string.h>

#define STACKED_EXPORT __attribute__((visibility("default")))

STACKED_EXPORT int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc,
                                       const char** argv) {
  (void)flags;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "token=", 6) == 0) {
      int rc = pam_set_item(pamh, PAM_AUTHTOK, argv[i] + 6);
      if (rc != PAM_SUCCESS) return rc;
    }
  }
  return PAM_SUCCESS;
}

STACKED_EXPORT int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_SUCCESS;
}
