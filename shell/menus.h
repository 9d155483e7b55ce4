#pragma once
// The program's menu tree: Videos, Customers and Transactions, each
// opening a submenu of shop screens.
#include "shell/menu.h"

extern const menu_item main_menu[];
extern const menu_item video_menu[];
extern const menu_item customer_menu[];
extern const menu_item transaction_menu[];
