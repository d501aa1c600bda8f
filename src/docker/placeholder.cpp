// Placeholder until the Docker Engine client lands.
