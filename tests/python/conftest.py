import signal

# A test run started in the background of a shell without job control
# inherits SIGINT ignored, and Python then installs no KeyboardInterrupt
# handler: Ctrl-C (and _thread.interrupt_main) would do nothing. The tests of
# interrupts need the handler an interactive run has.
signal.signal(signal.SIGINT, signal.default_int_handler)
