/* A login program for the tests of pam_quenlor, as su or login would be:
 * it runs one PAM transaction (authenticate, then account) for a user with
 * the password it reads from standard input, and exits with the PAM result
 * (0 for PAM_SUCCESS). The tests run a set-user-ID root copy of it as an
 * unprivileged user, so that the module meets a privileged process that
 * inherits its caller's environment.
 *
 *   pam_login_driver CONFDIR SERVICE USER < password */
#include <security/pam_appl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char password[256];

static int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
                    void* data) {
  (void)data;
  struct pam_response* out = calloc((size_t)count, sizeof *out);
  if (out == NULL) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) out[i].resp = strdup(password);
  }
  *responses = out;
  return PAM_SUCCESS;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: pam_login_driver CONFDIR SERVICE USER < password\n");
    return 100;
  }
  if (fgets(password, sizeof password, stdin) == NULL) password[0] = '\0';
  password[strcspn(password, "\n")] = '\0';
  struct pam_conv conv = {Converse, NULL};
  pam_handle_t* pamh = NULL;
  int rc = pam_start_confdir(argv[2], argv[3], &conv, argv[1], &pamh);
  if (rc != PAM_SUCCESS) return 101;
  rc = pam_authenticate(pamh, 0);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pamh, 0);
  pam_end(pamh, rc);
  return rc;
}
