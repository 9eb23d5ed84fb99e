// The start of the IP stack: the start-up hook that runs lwIP's thread and
// publishes the record "network" (no data) once it runs. The Wi-Fi service
// opens the record before it builds its interface; Matter opens it before
// it uses the stack.
#pragma once

// Start-up hook: starts lwIP (its thread "LwipWorker"), waits until it
// runs, creates the record "network".
void network_on_system_start();
// lwIP's start-up callback: releases `semaphore` (a KesuSemaphore). Runs on
// the IP thread.
void network_tcpip_init_done_callback(void* semaphore);
// Prepares the calling thread for the stack; nothing is needed here.
void network_init_current_thread(void* network);
