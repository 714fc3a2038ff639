# Every libFuzzer target, by name; each has fuzz/<name>.cpp and a seed corpus
# in fuzz/corpus/<name>/. The test command runs each for a few seconds.
set(QGX_FUZZ_TARGETS
  binary_string
  charset_decode
  registry_hive
  string_parser
  text_decoders
  # patch program: sections of its own file
  elf_section
  # character sets, stream buffer, scanner, usage patterns, description tree
  text_scanner
  description_xml
  # bit streams, coders, ciphers, checksums
  codec_gamma_decode
  codec_huffman_decode
  codec_orvix_decode
  codec_orvix_n_decode
  codec_context_decode
  codec_bshf_decode
  codec_cipher32_decrypt
  codec_rsa96_decrypt
  # executable resources, chunk files, archives, entries
  pe_resource
  chunk_file
  archive_directory
  # system layer: XML reader, chunk file, fragment file
  system_xml_reader
  system_chunk_file
  fragment_file
  # environment: command lines of started programs, multi-language texts
  command_line_split
  language_text
  # online update: versions lists and their conditions
  version_list
  version_condition
  # online update: the write helper's requests and the paths in them
  write_helper_request
  # environment: the environment file
  environment_file
  # environment: the archive file
  environment_archive_file
  # environment VM: the environment file applied to the application's VM
  environment_vm_file
  # special folders, file-name wildcards
  user_dirs
  wildcard_match
  # install log, loaded, saved and loaded again
  install_log_roundtrip
  # HTTP: response heads, header values, URLs and content types
  http_response_head
  http_request_text
  # virtual machine: executable modules, saved heaps
  vm_module
  vm_state
  vm_machine_state
  vm_thread_state
  # virtual machine: saved states of a running program loaded into a fresh
  # VM, resumed and called, every run under a deadline
  vm_state_resume
  # 2D drawing: transformed image draws with any matrix, position and rectangle
  image_draw_transform
  # render lighting stage and rasteriser: random lights, materials and polygons
  render_lighting
  # polygon rasteriser: both variants on random polygons must agree on the spans
  rasterizer_variants
  # image kernels: records of every depth through the whole-image operations
  image_records
  # image library: records from random descriptions, views and rectangles
  # through every pixel function and conversion, plain against vector forms
  image_buffer_ops
  # software paint engine: random paints, plain against SSE2, one worker against four
  paint_ops
  # image objects: PNG and JPEG files through the decoder registry (seekable
  # and non-seekable streams agree), random records normalised, rebound and
  # released, multi-frame images with random sequence tables and atlases
  image_decode_png
  image_decode_jpeg
  image_normalize
  image_multi_frame
  # render engine: random meshes, polygons, sprites, planes and states
  render_engine
  # virtual machine: instruction listings, extension operations in both forms
  vm_decoder
  vm_extension
  # virtual machine: random byte code run in a processor context
  vm_execute
  # native code compiler: random byte code compiled against interpreted
  jit_vm_code
  # script runtime: value bodies of object records, binary and XML
  script_value_bodies
  # older codec kernels: coded blocks, macroblocks and sample streams
  codec_kernels
  # script runtime: source text through the preprocessor and grouping, and
  # argument-list texts
  script_source
  script_argument_text
  # script runtime: expression texts evaluated in a machine
  script_expression
  # script runtime: memory values driven by random operation sequences
  script_memory_ops
  # script runtime: whole scripts run in a fresh machine, aborted after a
  # short budget
  script_run
  # script runtime: the String class's members on script-supplied text
  script_string_members
  # script runtime: the UsageMatcher class on outside usages and texts
  script_usage_matcher
  # script runtime: binary and XML object records among declared classes
  script_object_records
  # compiled script code: the module writer's files, mutated, loaded and run
  compiled_module
  # script runtime: the StringParser class's natives in random order over
  # random text, with the String it reads changing under it
  script_string_parser
  # script class library: every method of its classes called with random
  # argument lists; file bytes read through every stream read and written
  # back
  script_class_calls
  script_stream_reads
  script_archive_walk
  # script class library: bytes through both decrypting streams, writes
  # through both encrypting streams read back by matching readers
  script_cipher_streams
  # the engine classes: pictures and PSD files read by scripts, then locked,
  # measured and blended
  script_image_reads
  # the engine classes: models read by ModelBuffer from a memory file in
  # either form, their libraries and materials walked, written back to
  # memory in both forms and read again
  script_model_reads
  # the engine classes: skins read by SkinManager from a script file, their
  # images, text styles and pages taken as scripts take them
  script_skin_reads
  # the engine classes: key assignment XML read by VirtualInput from a
  # stream, random events pressed and looked up; the same bytes as message
  # markup through MessageSprite
  script_input_maps
  # script class library: RandomAccessFile over a plain file and over the
  # same file read ahead, driven alike and compared
  script_read_ahead
  # compiled script code: scripts compiled function by function, run on the
  # VM and against the interpreter
  script_compile
  # compiled script code: generated programs run interpreted, as VM code and
  # as native code, every output compared
  script_differential
  # movie files: the header records, sound packets, lossy frames
  media_file
  sound_packet
  lossy_frame
  # movie files: lossless frames; the movie file player over whole movies
  lossless_frame
  movie_player
  # sound: the audio service's RIFF reader
  wav_reader
  # sound: sound files through the engine's standard audio decoder
  audio_decoder
  # media graph: check-byte texts of the file source filter, and random files
  # through the file source, the splitter and decoder and null renderers
  check_bytes
  media_graph_file
  # media graph: the same files into the engine's video renderer
  media_graph_render
  # windows: icon files for the window icon
  icon_file
  # windows: cursors and icons of the program's resource image
  window_resources
  # windows: menu descriptors from VM programs (nesting, loops, limits)
  menu_descriptors
  # VM menu-item records through the window-menu natives
  vm_menu_records
  # windows: drawn menus over item texts, drawn and tracked
  menu_drawing
  # 3D base: model geometry through normals and tangents, and the vector
  # kernels' plain and SSE paths compared
  s3d_geometry
  # 3D base and models: material XML read, written and read again, alone
  # and as a model's material library
  material_xml
  # 3D base: the render buffer under random calls with random counts and
  # indices
  render_buffer_ops
  # layered pictures: the PSD reader and the image composition over it
  psd_reader
  image_composition
  # fonts: bitmap font files, glyphs fetched at several sizes
  bitmap_font
  # OpenGL back end: the program cache file, read and written back
  shader_cache
  # sprites: object records of every registered class, read, written and
  # read again; sprite trees ticked and painted
  object_record
  # text styles: XML and binary records, then a layout with the result
  text_style
  # skins: a skin archive read, its resources, image references and styles
  # used by a button and a scroll bar that are pressed and painted
  skin_archive
  # the scroll-bar, frame and progress-bar skin readers over style elements,
  # the widgets made, moved and painted
  widget_skin_styles
  # virtual input: key assignment files, then events mapped through them
  key_assign_xml
  # edit box and edit column: stored records read, laid out and painted;
  # random editing operations with their invariants
  edit_records
  edit_ops
  # models: binary model files through the standard loader, saved and read
  # again; marker and cloth-entry sections read, written and read again
  model_binary
  model_aux_xml
  # models and poses in the XML form: model files through the XML loader
  # with textures served from memory, saved and read again; pose elements
  # and pose sections read, written and read again
  model_xml
  pose_xml
  # poses: binary pose files read, saved and read again; older model files
  # read and saved in the binary form
  pose_binary
  model_older
  # scene: the saved bodies of the scene classes under a saving mapper,
  # saved and read again; spaces updated and drawn
  scene_object_records
  # scene composer: value texts of every kind; sequencer elements read into
  # every interpolating sequencer, baked, evaluated and written
  composer_value_text
  composer_sequencer_xml
  # composer items: item elements with styles, controllers, sequencers and
  # unknown children, applied, dispatched and written again
  composer_item_xml
  # composition documents through the composition loader: linked, applied
  # at random times and modes, updated, searched and written
  composition_xml
  # script-instance controller: member annotations from random text on a
  # class instantiated by the controller, every getter and setter used
  ondrel_annotation
  # instance lists: binary values, their Base64 text and raw text, culled
  # and sorted for random views, written back
  instancing_binary
  # image resource procedures: atlas, repeater and Perlin settings read
  # from XML with random references between them (cycles included),
  # produced by the resource container, their dependents collected
  image_procedure_xml
  # message markup added to a message sprite, ticked, painted, saved and
  # laid out again
  message_markup
  # sprite filters: tone-table chunk files read into a tone filter, applied
  tone_table
  # SSE span walker: untextured opaque spans fused against their stages
  render_span_walkers
  # 3D base: the software rasteriser's line routines, every processor set
  # against the one-pixel-at-a-time form
  s3d_raster_span_forms
  # VM bindings: random argument slots against every native of the system
  # bindings; random state bytes loaded into every wrapper class
  vm_native_frame
  vm_wrapper_state
  # VM image bindings: random image-buffer, paint and font records, rectangles,
  # tables and counts against every native of the image bindings
  vm_image_natives
  # VM graphics bindings: random slots, mesh records, array, light and
  # instance counts against the material, vertex-buffer and render-context
  # natives over a software render context
  vm_graphics_natives
  # collision buffers: random shapes, transforms and queries in both forms
  collision_queries
  # mesh lists of the mesh buffer item: binary, Base64 and raw text, then
  # refill, collision and the value written back
  mesh_data_binary
  # XML model file: the real-list writer and the number-list reader against
  # their plain first forms
  model_xml_numbers
)
