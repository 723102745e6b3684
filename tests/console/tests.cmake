# The console pages, driven in headless chromium against the real daemon.
