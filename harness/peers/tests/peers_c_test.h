/* The C test's cases, run by GoogleTest (0: passed, else the failed check). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int peers_c_folder_and_files(void);
int peers_c_ports_and_waiting(void);
int peers_c_process(void);
int peers_c_xvfb(void);
int peers_c_summary(void);

#ifdef __cplusplus
}
#endif
