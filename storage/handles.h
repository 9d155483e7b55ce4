#pragma once
// The six open files, opened once at start-up (shell/startup) and kept
// open for the whole run.
extern int transaction_fd;
extern int customer_fd;
extern int customer_idx_fd;
extern int video_fd;
extern int video_idx_fd;
extern int misc_fd;
