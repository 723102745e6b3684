# End-to-end tests of the backup store: uploads, unpacking, retention and the
# catalogue queries, against the real daemon.
