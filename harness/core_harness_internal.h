/* Between the harness's own files. */
#pragma once

/* The records of report_hook.c, kept from core_harness_start to
 * core_harness_stop. The log is taken before the core starts and given back
 * after it has shut down, so that its first and last lines are kept. */
void harness_log_start(bool quiet);
void harness_log_stop(void);
void harness_reports_start(void);
void harness_reports_stop(void);
