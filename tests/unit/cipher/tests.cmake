# Unit and end-to-end tests of the cipher services.
