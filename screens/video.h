#pragma once
// The video screens: add, edit, display and remove a video, found by its
// title through video.idx.  Every change is written to video.dat when the
// form's field loop ends, however it ends.
#include <array>

#include "storage/record.h"

using video_rec = std::array<u8, VIDEO_LEN>;  // fields: storage/disk/layout.h

extern video_rec video_buf;
extern recpos video_pos;
extern const video_rec video_template;

void show_video();
void edit_video_fields();
void add_video();
void edit_video();
void display_video();
void remove_video();
