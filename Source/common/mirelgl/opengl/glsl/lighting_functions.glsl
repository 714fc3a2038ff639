// lighting_functions
