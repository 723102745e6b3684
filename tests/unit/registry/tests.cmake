# Unit and end-to-end tests of the identity registry.
