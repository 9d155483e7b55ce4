/*
 * The six files' descriptors, each -1 until opened.
 */
#include "storage/handles.h"

int transaction_fd = -1;
int customer_fd = -1;
int customer_idx_fd = -1;
int video_fd = -1;
int video_idx_fd = -1;
int misc_fd = -1;
