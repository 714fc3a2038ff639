// vertex_fragment_main
