// The names of the 481 adjustment items, English then Japanese, in item
// order. The texts are the ones the factory documents use, spelling and
// capitalisation included ("TEMPARATURE" in item 18, "KIZU" in item 421);
// the Japanese reserved names are one full-width "？".
#include "model/ItemCatalogue.h"

#include <cstring>

// The position in a row is the item number, and the same number indexes AdjustmentRecord, whose
// value i sits at bytes 4*i to 4*i+3 of the file: item 18 names the value at bytes 72 to 75. Both
// rows must therefore keep the same order, with English first. A dropped comma joins two
// neighbouring literals, moves every later name up by one and leaves a null pointer at the end of
// the row. The header's extern declaration must come first, as a const table would otherwise be
// private to this source file.
const char* const ItemNames[LanguageCount][ItemCount] = {
    {
        // English
        "Result Adjustment",  // 0
        "INFINITY 1",  // 1
        "INFINITY 2",  // 2
        "INFINITY 3",  // 3
        "INFINITY 4",  // 4
        "INFINITY 5",  // 5
        "INFINITY 6",  // 6
        "INFINITY 7",  // 7
        "APERTURE 1",  // 8
        "APERTURE 2",  // 9
        "APERTURE 3",  // 10
        "APERTURE 4",  // 11
        "APERTURE 5",  // 12
        "APERTURE 6",  // 13
        "APERTURE 7",  // 14
        "Stop Position Wide Forward",  // 15
        "Stop Position Wide Reverse",  // 16
        "Stop Position Tele Forward",  // 17
        "FACTORY ADJ TEMPARATURE",  // 18
        "ZOOM OFFSET",  // 19
        "FOCUS OFFSET",  // 20
        "FOCUS ORIGIN GAP",  // 21
        "!?",  // 22
        "ZOOM FOCUS LENGTH Wide",  // 23
        "ZOOM FOCUS LENGTH Tele",  // 24
        "!?",  // 25
        "!?",  // 26
        "!?",  // 27
        "!?",  // 28
        "!?",  // 29
        "!?",  // 30
        "!?",  // 31
        "???",  // 32
        "???",  // 33
        "???",  // 34
        "???",  // 35
        "???",  // 36
        "Version Information",  // 37
        "Adjustment Setup Information",  // 38
        "INFINITY SEARCH AREA 1",  // 39
        "INFINITY SEARCH AREA 2",  // 40
        "INFINITY SEARCH AREA 3",  // 41
        "INFINITY SEARCH AREA 4",  // 42
        "INFINITY SEARCH AREA 5",  // 43
        "INFINITY SEARCH AREA 6",  // 44
        "INFINITY SEARCH AREA 7",  // 45
        "TEMPERATURE COMPENSATION 1",  // 46
        "TEMPERATURE COMPENSATION 2",  // 47
        "TEMPERATURE COMPENSATION 3",  // 48
        "TEMPERATURE COMPENSATION 4",  // 49
        "TEMPERATURE COMPENSATION 5",  // 50
        "TEMPERATURE COMPENSATION 6",  // 51
        "TEMPERATURE COMPENSATION 7",  // 52
        "FOCUS Back Step",  // 53
        "FOCUS NEAR Range 1",  // 54
        "FOCUS NEAR Range 2",  // 55
        "FOCUS NEAR Range 3",  // 56
        "FOCUS NEAR Range 4",  // 57
        "FOCUS NEAR Range 5",  // 58
        "FOCUS NEAR Range 6",  // 59
        "FOCUS NEAR Range 7",  // 60
        "FOCUS FAR Range 1",  // 61
        "FOCUS FAR Range 2",  // 62
        "FOCUS FAR Range 3",  // 63
        "FOCUS FAR Range 4",  // 64
        "FOCUS FAR Range 5",  // 65
        "FOCUS FAR Range 6",  // 66
        "FOCUS FAR Range 7",  // 67
        "FOCUS Movement Step 1",  // 68
        "FOCUS Movement Step 2",  // 69
        "FOCUS Movement Step 3",  // 70
        "FOCUS Movement Step 4",  // 71
        "FOCUS Movement Step 5",  // 72
        "FOCUS Movement Step 6",  // 73
        "FOCUS Movement Step 7",  // 74
        "ZOOM OPEN Detect Position",  // 75
        "ZOOM OPEN House Position",  // 76
        "Stop Target Position Decomp",  // 77
        "Stop Target Position Forward 1",  // 78
        "Stop Target Position Forward 2",  // 79
        "Stop Target Position Forward 3",  // 80
        "Stop Target Position Forward 4",  // 81
        "Stop Target Position Forward 5",  // 82
        "Stop Target Position Forward 6",  // 83
        "Stop Target Position Forward 7",  // 84
        "Stop Target Position Reverse 1",  // 85
        "Stop Target Position Reverse 2",  // 86
        "Stop Target Position Reverse 3",  // 87
        "Stop Target Position Reverse 4",  // 88
        "Stop Target Position Reverse 5",  // 89
        "Stop Target Position Reverse 6",  // 90
        "Stop Target Position Reverse 7",  // 91
        "View Angle Detect Area X1",  // 92
        "View Angle Detect Area X2",  // 93
        "View Angle Detect Area X3",  // 94
        "View Angle Detect Area X4",  // 95
        "View Angle Detect Area Y",  // 96
        "View Angle Detect Area H",  // 97
        "ZOOM Offset Distance",  // 98
        "FOCUS Near OK Area 1",  // 99
        "FOCUS Near OK Area 2",  // 100
        "FOCUS Near OK Area 3",  // 101
        "FOCUS Near OK Area 4",  // 102
        "FOCUS Near OK Area 5",  // 103
        "FOCUS Near OK Area 6",  // 104
        "FOCUS Near OK Area 7",  // 105
        "FOCUS Far OK Area 1",  // 106
        "FOCUS Far OK Area 2",  // 107
        "FOCUS Far OK Area 3",  // 108
        "FOCUS Far OK Area 4",  // 109
        "FOCUS Far OK Area 5",  // 110
        "FOCUS Far OK Area 6",  // 111
        "FOCUS Far OK Area 7",  // 112
        "APERTURE Near OK Area 1",  // 113
        "APERTURE Near OK Area 2",  // 114
        "APERTURE Near OK Area 3",  // 115
        "APERTURE Near OK Area 4",  // 116
        "APERTURE Near OK Area 5",  // 117
        "APERTURE Near OK Area 6",  // 118
        "APERTURE Near OK Area 7",  // 119
        "APERTURE Far OK Area 1",  // 120
        "APERTURE Far OK Area 2",  // 121
        "APERTURE Far OK Area 3",  // 122
        "APERTURE Far OK Area 4",  // 123
        "APERTURE Far OK Area 5",  // 124
        "APERTURE Far OK Area 6",  // 125
        "APERTURE Far OK Area 7",  // 126
        "FOCUS ORIGIN GAP Tolerance",  // 127
        "ZOOM FOCUS LENGTH Original Tolerance Wide Min",  // 128
        "ZOOM FOCUS LENGTH Original Tolerance Wide Max",  // 129
        "ZOOM FOCUS LENGTH Original Tolerance Tele Min",  // 130
        "ZOOM FOCUS LENGTH Original Tolerance Tele Max",  // 131
        "ZOOM FOCUS LENGTH Tolerance Wide Min",  // 132
        "ZOOM FOCUS LENGTH Tolerance Wide Max",  // 133
        "ZOOM FOCUS LENGTH Tolerance Tele Min",  // 134
        "ZOOM FOCUS LENGTH Tolerance Tele Max",  // 135
        "ZOOM OFFSET Tolerance Min",  // 136
        "ZOOM OFFSET Tolerance Max",  // 137
        "???",  // 138
        "???",  // 139
        "???",  // 140
        "???",  // 141
        "???",  // 142
        "???",  // 143
        "???",  // 144
        "???",  // 145
        "???",  // 146
        "???",  // 147
        "???",  // 148
        "???",  // 149
        "???",  // 150
        "???",  // 151
        "???",  // 152
        "???",  // 153
        "???",  // 154
        "???",  // 155
        "???",  // 156
        "???",  // 157
        "CCD DEFECT 1",  // 158
        "CCD DEFECT 2",  // 159
        "CCD DEFECT 3",  // 160
        "CCD DEFECT 4",  // 161
        "CCD DEFECT 5",  // 162
        "CCD DEFECT 6",  // 163
        "CCD DEFECT 7",  // 164
        "CCD DEFECT 8",  // 165
        "CCD DEFECT 9",  // 166
        "CCD DEFECT 10",  // 167
        "CCD DEFECT 11",  // 168
        "CCD DEFECT 12",  // 169
        "CCD DEFECT 13",  // 170
        "CCD DEFECT 14",  // 171
        "CCD DEFECT 15",  // 172
        "CCD DEFECT 16",  // 173
        "CCD DEFECT 17",  // 174
        "CCD DEFECT 18",  // 175
        "CCD DEFECT 19",  // 176
        "CCD DEFECT 20",  // 177
        "CCD DEFECT 21",  // 178
        "CCD DEFECT 22",  // 179
        "CCD DEFECT 23",  // 180
        "CCD DEFECT 24",  // 181
        "CCD DEFECT 25",  // 182
        "CCD DEFECT 26",  // 183
        "CCD DEFECT 27",  // 184
        "CCD DEFECT 28",  // 185
        "CCD DEFECT 29",  // 186
        "CCD DEFECT 30",  // 187
        "CCD DEFECT 31",  // 188
        "CCD DEFECT 32",  // 189
        "CCD DEFECT 33",  // 190
        "CCD DEFECT 34",  // 191
        "CCD DEFECT 35",  // 192
        "CCD DEFECT 36",  // 193
        "CCD DEFECT 37",  // 194
        "CCD DEFECT 38",  // 195
        "CCD DEFECT 39",  // 196
        "CCD DEFECT 40",  // 197
        "CCD DEFECT 41",  // 198
        "CCD DEFECT 42",  // 199
        "CCD DEFECT 43",  // 200
        "CCD DEFECT 44",  // 201
        "CCD DEFECT 45",  // 202
        "CCD DEFECT 46",  // 203
        "CCD DEFECT 47",  // 204
        "CCD DEFECT 48",  // 205
        "CCD DEFECT 49",  // 206
        "CCD DEFECT 50",  // 207
        "CCD DEFECT 51",  // 208
        "CCD DEFECT 52",  // 209
        "CCD DEFECT 53",  // 210
        "CCD DEFECT 54",  // 211
        "CCD DEFECT 55",  // 212
        "CCD DEFECT 56",  // 213
        "CCD DEFECT 57",  // 214
        "CCD DEFECT 58",  // 215
        "CCD DEFECT 59",  // 216
        "CCD DEFECT 60",  // 217
        "CCD DEFECT 61",  // 218
        "CCD DEFECT 62",  // 219
        "CCD DEFECT 63",  // 220
        "CCD DEFECT 64",  // 221
        "CCD DEFECT 65",  // 222
        "CCD DEFECT 66",  // 223
        "CCD DEFECT 67",  // 224
        "CCD DEFECT 68",  // 225
        "CCD DEFECT 69",  // 226
        "CCD DEFECT 70",  // 227
        "CCD DEFECT 71",  // 228
        "CCD DEFECT 72",  // 229
        "CCD DEFECT 73",  // 230
        "CCD DEFECT 74",  // 231
        "CCD DEFECT 75",  // 232
        "CCD DEFECT 76",  // 233
        "CCD DEFECT 77",  // 234
        "CCD DEFECT 78",  // 235
        "CCD DEFECT 79",  // 236
        "CCD DEFECT 80",  // 237
        "CCD DEFECT 81",  // 238
        "CCD DEFECT 82",  // 239
        "CCD DEFECT 83",  // 240
        "CCD DEFECT 84",  // 241
        "CCD DEFECT 85",  // 242
        "CCD DEFECT 86",  // 243
        "CCD DEFECT 87",  // 244
        "CCD DEFECT 88",  // 245
        "CCD DEFECT 89",  // 246
        "CCD DEFECT 90",  // 247
        "CCD DEFECT 91",  // 248
        "CCD DEFECT 92",  // 249
        "CCD DEFECT 93",  // 250
        "CCD DEFECT 94",  // 251
        "CCD DEFECT 95",  // 252
        "CCD DEFECT 96",  // 253
        "CCD DEFECT 97",  // 254
        "CCD DEFECT 98",  // 255
        "CCD DEFECT 99",  // 256
        "CCD DEFECT 100",  // 257
        "CCD DEFECT 101",  // 258
        "CCD DEFECT 102",  // 259
        "CCD DEFECT 103",  // 260
        "CCD DEFECT 104",  // 261
        "CCD DEFECT 105",  // 262
        "CCD DEFECT 106",  // 263
        "CCD DEFECT 107",  // 264
        "CCD DEFECT 108",  // 265
        "CCD DEFECT 109",  // 266
        "CCD DEFECT 110",  // 267
        "CCD DEFECT 111",  // 268
        "CCD DEFECT 112",  // 269
        "CCD DEFECT 113",  // 270
        "CCD DEFECT 114",  // 271
        "CCD DEFECT 115",  // 272
        "CCD DEFECT 116",  // 273
        "CCD DEFECT 117",  // 274
        "CCD DEFECT 118",  // 275
        "CCD DEFECT 119",  // 276
        "CCD DEFECT 120",  // 277
        "CCD DEFECT 121",  // 278
        "CCD DEFECT 122",  // 279
        "CCD DEFECT 123",  // 280
        "CCD DEFECT 124",  // 281
        "CCD DEFECT 125",  // 282
        "CCD DEFECT 126",  // 283
        "CCD DEFECT 127",  // 284
        "CCD DEFECT 128",  // 285
        "CCD DEFECT 129",  // 286
        "CCD DEFECT 130",  // 287
        "CCD DEFECT 131",  // 288
        "CCD DEFECT 132",  // 289
        "CCD DEFECT 133",  // 290
        "CCD DEFECT 134",  // 291
        "CCD DEFECT 135",  // 292
        "CCD DEFECT 136",  // 293
        "CCD DEFECT 137",  // 294
        "CCD DEFECT 138",  // 295
        "CCD DEFECT 139",  // 296
        "CCD DEFECT 140",  // 297
        "CCD DEFECT 141",  // 298
        "CCD DEFECT 142",  // 299
        "CCD DEFECT 143",  // 300
        "CCD DEFECT 144",  // 301
        "CCD DEFECT 145",  // 302
        "CCD DEFECT 146",  // 303
        "CCD DEFECT 147",  // 304
        "CCD DEFECT 148",  // 305
        "CCD DEFECT 149",  // 306
        "CCD DEFECT 150",  // 307
        "CCD DEFECT 151",  // 308
        "CCD DEFECT 152",  // 309
        "CCD DEFECT 153",  // 310
        "CCD DEFECT 154",  // 311
        "CCD DEFECT 155",  // 312
        "CCD DEFECT 156",  // 313
        "CCD DEFECT 157",  // 314
        "CCD DEFECT 158",  // 315
        "CCD DEFECT 159",  // 316
        "CCD DEFECT 160",  // 317
        "CCD DEFECT 161",  // 318
        "CCD DEFECT 162",  // 319
        "CCD DEFECT 163",  // 320
        "CCD DEFECT 164",  // 321
        "CCD DEFECT 165",  // 322
        "CCD DEFECT 166",  // 323
        "CCD DEFECT 167",  // 324
        "CCD DEFECT 168",  // 325
        "CCD DEFECT 169",  // 326
        "CCD DEFECT 170",  // 327
        "CCD DEFECT 171",  // 328
        "CCD DEFECT 172",  // 329
        "CCD DEFECT 173",  // 330
        "CCD DEFECT 174",  // 331
        "CCD DEFECT 175",  // 332
        "CCD DEFECT 176",  // 333
        "CCD DEFECT 177",  // 334
        "CCD DEFECT 178",  // 335
        "CCD DEFECT 179",  // 336
        "CCD DEFECT 180",  // 337
        "CCD DEFECT 181",  // 338
        "CCD DEFECT 182",  // 339
        "CCD DEFECT 183",  // 340
        "CCD DEFECT 184",  // 341
        "CCD DEFECT 185",  // 342
        "CCD DEFECT 186",  // 343
        "CCD DEFECT 187",  // 344
        "CCD DEFECT 188",  // 345
        "CCD DEFECT 189",  // 346
        "CCD DEFECT 190",  // 347
        "CCD DEFECT 191",  // 348
        "CCD DEFECT 192",  // 349
        "CCD DEFECT 193",  // 350
        "CCD DEFECT 194",  // 351
        "CCD DEFECT 195",  // 352
        "CCD DEFECT 196",  // 353
        "CCD DEFECT 197",  // 354
        "CCD DEFECT 198",  // 355
        "CCD DEFECT 199",  // 356
        "CCD DEFECT 200",  // 357
        "CCD DEFECT 201",  // 358
        "CCD DEFECT 202",  // 359
        "CCD DEFECT 203",  // 360
        "CCD DEFECT 204",  // 361
        "CCD DEFECT 205",  // 362
        "CCD DEFECT 206",  // 363
        "CCD DEFECT 207",  // 364
        "CCD DEFECT 208",  // 365
        "CCD DEFECT 209",  // 366
        "CCD DEFECT 210",  // 367
        "CCD DEFECT 211",  // 368
        "CCD DEFECT 212",  // 369
        "CCD DEFECT 213",  // 370
        "CCD DEFECT 214",  // 371
        "CCD DEFECT 215",  // 372
        "CCD DEFECT 216",  // 373
        "CCD DEFECT 217",  // 374
        "CCD DEFECT 218",  // 375
        "CCD DEFECT 219",  // 376
        "CCD DEFECT 220",  // 377
        "CCD DEFECT 221",  // 378
        "CCD DEFECT 222",  // 379
        "CCD DEFECT 223",  // 380
        "CCD DEFECT 224",  // 381
        "CCD DEFECT 225",  // 382
        "CCD DEFECT 226",  // 383
        "CCD DEFECT 227",  // 384
        "CCD DEFECT 228",  // 385
        "CCD DEFECT 229",  // 386
        "CCD DEFECT 230",  // 387
        "CCD DEFECT 231",  // 388
        "CCD DEFECT 232",  // 389
        "CCD DEFECT 233",  // 390
        "CCD DEFECT 234",  // 391
        "CCD DEFECT 235",  // 392
        "CCD DEFECT 236",  // 393
        "CCD DEFECT 237",  // 394
        "CCD DEFECT 238",  // 395
        "CCD DEFECT 239",  // 396
        "CCD DEFECT 240",  // 397
        "CCD DEFECT 241",  // 398
        "CCD DEFECT 242",  // 399
        "CCD DEFECT 243",  // 400
        "CCD DEFECT 244",  // 401
        "CCD DEFECT 245",  // 402
        "CCD DEFECT 246",  // 403
        "CCD DEFECT 247",  // 404
        "CCD DEFECT 248",  // 405
        "CCD DEFECT 249",  // 406
        "CCD DEFECT 250",  // 407
        "CCD DEFECT 251",  // 408
        "CCD DEFECT 252",  // 409
        "CCD DEFECT 253",  // 410
        "CCD DEFECT 254",  // 411
        "CCD DEFECT 255",  // 412
        "CCD DEFECT 256",  // 413
        "POWER ADJ Data for PCB",  // 414
        "POWER ADJ Data for CAMERA",  // 415
        "???",  // 416
        "@Result SHUT ADJ",  // 417
        "@Result AWB ADJ",  // 418
        "@Result IRIS ADJ",  // 419
        "@Result STROBE ADJ",  // 420
        "@Result KIZU ADJ",  // 421
        "@Result FOCUS ADJ",  // 422
        "@Result ZOOM OFFSET ADJ",  // 423
        "@Result ZOOM DIST ADJ",  // 424
        "@Result POWER ADJ for PCB",  // 425
        "@Result POWER ADJ for CAMERA",  // 426
        "@Result LCD VCOM ADJ",  // 427
        "@Result LCD U-Gain ADJ",  // 428
        "@Result LCD V-Gain ADJ",  // 429
        "@Result LCD R-Offset ADJ",  // 430
        "@Result LCD G-Offset ADJ",  // 431
        "@Result LCD B-Offset ADJ",  // 432
        "AWB R-Gain at Through",  // 433
        "AWB B-Gain at Through",  // 434
        "AWB R-Gain at Capture",  // 435
        "AWB B-Gain at Capture",  // 436
        "Number of BRIGHT DEFECT",  // 437
        "Level of DARK DEFECT",  // 438
        "SHUTTER TARGET Information (Read Only)",  // 439
        "SHUTTER DELAY Every APERTURE 1",  // 440
        "SHUTTER DELAY Every APERTURE 2",  // 441
        "SHUTTER DELAY Every APERTURE 3",  // 442
        "SHUTTER DELAY Every APERTURE 4",  // 443
        "SHUTTER DELAY Every APERTURE 5",  // 444
        "SHUTTER DELAY Every APERTURE 6",  // 445
        "SHUTTER DELAY Every APERTURE 7",  // 446
        "SHUTTER DELAY Every APERTURE 8",  // 447
        "SHUTTER DELAY Every APERTURE 9",  // 448
        "SHUTTER DELAY Every APERTURE 10",  // 449
        "SHUTTER DELAY Every APERTURE 11",  // 450
        "SHUTTER DELAY Every APERTURE 12",  // 451
        "SHUTTER DELAY Every APERTURE 13",  // 452
        "SHUTTER DELAY Every APERTURE 14",  // 453
        "SHUTTER DELAY Every APERTURE 15",  // 454
        "SHUTTER DELAY Every APERTURE 16",  // 455
        "STROBE D/A INITIAL VALUE",  // 456
        "APERTURE DIAM Compensation 1",  // 457
        "APERTURE DIAM Compensation 2",  // 458
        "APERTURE DIAM Compensation 3",  // 459
        "APERTURE DIAM Compensation 4",  // 460
        "APERTURE DIAM Compensation 5",  // 461
        "APERTURE DIAM Compensation 6",  // 462
        "APERTURE DIAM Compensation 7",  // 463
        "APERTURE DIAM Compensation 8",  // 464
        "APERTURE DIAM Compensation 9",  // 465
        "APERTURE DIAM Compensation 10",  // 466
        "APERTURE DIAM Compensation 11",  // 467
        "APERTURE DIAM Compensation 12",  // 468
        "APERTURE DIAM Compensation 13",  // 469
        "APERTURE DIAM Compensation 14",  // 470
        "APERTURE DIAM Compensation 15",  // 471
        "APERTURE DIAM Compensation 16",  // 472
        "LCD VCOM DC",  // 473
        "LCD U-Gain",  // 474
        "LCD V-Gain",  // 475
        "LCD R-Offset",  // 476
        "LCD G-Offset",  // 477
        "LCD B-Offset",  // 478
        "Movie Mode",  // 479
        "Serial Number",  // 480
    },
    {
        // Japanese
        "調整結果(旧調整状態フラグ)",  // 0
        "無限遠FOCUS調整値1",  // 1
        "無限遠FOCUS調整値2",  // 2
        "無限遠FOCUS調整値3",  // 3
        "無限遠FOCUS調整値4",  // 4
        "無限遠FOCUS調整値5",  // 5
        "無限遠FOCUS調整値6",  // 6
        "無限遠FOCUS調整値7",  // 7
        "APERTURE調整値1",  // 8
        "APERTURE調整値2",  // 9
        "APERTURE調整値3",  // 10
        "APERTURE調整値4",  // 11
        "APERTURE調整値5",  // 12
        "APERTURE調整値6",  // 13
        "APERTURE調整値7",  // 14
        "停止位置 Wide Forward",  // 15
        "停止位置 Wide Reverse",  // 16
        "停止位置 Tele Forward",  // 17
        "工場調整時の温度",  // 18
        "ZOOM Offset 値",  // 19
        "FOCUS Offset 値",  // 20
        "FOCUS 原点ズレ値",  // 21
        "！？",  // 22
        "ZOOM 焦点距離計測値 Wide",  // 23
        "ZOOM 焦点距離計測値 Tele",  // 24
        "！？",  // 25
        "！？",  // 26
        "！？",  // 27
        "！？",  // 28
        "！？",  // 29
        "！？",  // 30
        "！？",  // 31
        "？",  // 32
        "？",  // 33
        "？",  // 34
        "？",  // 35
        "？",  // 36
        "Version 情報",  // 37
        "調整設定情報",  // 38
        "FOCUSサーチ範囲拡大量1",  // 39
        "FOCUSサーチ範囲拡大量2",  // 40
        "FOCUSサーチ範囲拡大量3",  // 41
        "FOCUSサーチ範囲拡大量4",  // 42
        "FOCUSサーチ範囲拡大量5",  // 43
        "FOCUSサーチ範囲拡大量6",  // 44
        "FOCUSサーチ範囲拡大量7",  // 45
        "温度補正係数1",  // 46
        "温度補正係数2",  // 47
        "温度補正係数3",  // 48
        "温度補正係数4",  // 49
        "温度補正係数5",  // 50
        "温度補正係数6",  // 51
        "温度補正係数7",  // 52
        "FOCUS Back Step値",  // 53
        "FOCUS Near 範囲1",  // 54
        "FOCUS Near 範囲2",  // 55
        "FOCUS Near 範囲3",  // 56
        "FOCUS Near 範囲4",  // 57
        "FOCUS Near 範囲5",  // 58
        "FOCUS Near 範囲6",  // 59
        "FOCUS Near 範囲7",  // 60
        "FOCUS Far 範囲1",  // 61
        "FOCUS Far 範囲2",  // 62
        "FOCUS Far 範囲3",  // 63
        "FOCUS Far 範囲4",  // 64
        "FOCUS Far 範囲5",  // 65
        "FOCUS Far 範囲6",  // 66
        "FOCUS Far 範囲7",  // 67
        "FOCUS 移動 Step1",  // 68
        "FOCUS 移動 Step2",  // 69
        "FOCUS 移動 Step3",  // 70
        "FOCUS 移動 Step4",  // 71
        "FOCUS 移動 Step5",  // 72
        "FOCUS 移動 Step6",  // 73
        "FOCUS 移動 Step7",  // 74
        "ZOOM OPEN 検出位置 アドレス",  // 75
        "ZOOM OPEN 収納位置 アドレス",  // 76
        "停止目標位置 Decomp",  // 77
        "停止目標位置 Forward 1",  // 78
        "停止目標位置 Forward 2",  // 79
        "停止目標位置 Forward 3",  // 80
        "停止目標位置 Forward 4",  // 81
        "停止目標位置 Forward 5",  // 82
        "停止目標位置 Forward 6",  // 83
        "停止目標位置 Forward 7",  // 84
        "停止目標位置 Reverse 1",  // 85
        "停止目標位置 Reverse 2",  // 86
        "停止目標位置 Reverse 3",  // 87
        "停止目標位置 Reverse 4",  // 88
        "停止目標位置 Reverse 5",  // 89
        "停止目標位置 Reverse 6",  // 90
        "停止目標位置 Reverse 7",  // 91
        "画角検出範囲 X1",  // 92
        "画角検出範囲 X2",  // 93
        "画角検出範囲 X3",  // 94
        "画角検出範囲 X4",  // 95
        "画角検出範囲 Y",  // 96
        "画角検出範囲 H",  // 97
        "ZOOM Offset 実行範囲",  // 98
        "FOCUS Near OK 範囲1",  // 99
        "FOCUS Near OK 範囲2",  // 100
        "FOCUS Near OK 範囲3",  // 101
        "FOCUS Near OK 範囲4",  // 102
        "FOCUS Near OK 範囲5",  // 103
        "FOCUS Near OK 範囲6",  // 104
        "FOCUS Near OK 範囲7",  // 105
        "FOCUS Far OK 範囲1",  // 106
        "FOCUS Far OK 範囲2",  // 107
        "FOCUS Far OK 範囲3",  // 108
        "FOCUS Far OK 範囲4",  // 109
        "FOCUS Far OK 範囲5",  // 110
        "FOCUS Far OK 範囲6",  // 111
        "FOCUS Far OK 範囲7",  // 112
        "APERTURE Near OK 範囲1",  // 113
        "APERTURE Near OK 範囲2",  // 114
        "APERTURE Near OK 範囲3",  // 115
        "APERTURE Near OK 範囲4",  // 116
        "APERTURE Near OK 範囲5",  // 117
        "APERTURE Near OK 範囲6",  // 118
        "APERTURE Near OK 範囲7",  // 119
        "APERTURE Far OK 範囲1",  // 120
        "APERTURE Far OK 範囲2",  // 121
        "APERTURE Far OK 範囲3",  // 122
        "APERTURE Far OK 範囲4",  // 123
        "APERTURE Far OK 範囲5",  // 124
        "APERTURE Far OK 範囲6",  // 125
        "APERTURE Far OK 範囲7",  // 126
        "FOCUS 原点ズレ許容量",  // 127
        "ZOOM 焦点距離無修正許容値 Wide Min",  // 128
        "ZOOM 焦点距離無修正許容値 Wide Max",  // 129
        "ZOOM 焦点距離無修正許容値 Tele Min",  // 130
        "ZOOM 焦点距離無修正許容値 Tele Max",  // 131
        "ZOOM 焦点距離許容値 Wide Min",  // 132
        "ZOOM 焦点距離許容値 Wide Max",  // 133
        "ZOOM 焦点距離許容値 Tele Min",  // 134
        "ZOOM 焦点距離許容値 Tele Max",  // 135
        "ZOOM Offset 許容値 Min",  // 136
        "ZOOM Offset 許容値 Max",  // 137
        "？",  // 138
        "？",  // 139
        "？",  // 140
        "？",  // 141
        "？",  // 142
        "？",  // 143
        "？",  // 144
        "？",  // 145
        "？",  // 146
        "？",  // 147
        "？",  // 148
        "？",  // 149
        "？",  // 150
        "？",  // 151
        "？",  // 152
        "？",  // 153
        "？",  // 154
        "？",  // 155
        "？",  // 156
        "？",  // 157
        "CCD キズ 1",  // 158
        "CCD キズ 2",  // 159
        "CCD キズ 3",  // 160
        "CCD キズ 4",  // 161
        "CCD キズ 5",  // 162
        "CCD キズ 6",  // 163
        "CCD キズ 7",  // 164
        "CCD キズ 8",  // 165
        "CCD キズ 9",  // 166
        "CCD キズ 10",  // 167
        "CCD キズ 11",  // 168
        "CCD キズ 12",  // 169
        "CCD キズ 13",  // 170
        "CCD キズ 14",  // 171
        "CCD キズ 15",  // 172
        "CCD キズ 16",  // 173
        "CCD キズ 17",  // 174
        "CCD キズ 18",  // 175
        "CCD キズ 19",  // 176
        "CCD キズ 20",  // 177
        "CCD キズ 21",  // 178
        "CCD キズ 22",  // 179
        "CCD キズ 23",  // 180
        "CCD キズ 24",  // 181
        "CCD キズ 25",  // 182
        "CCD キズ 26",  // 183
        "CCD キズ 27",  // 184
        "CCD キズ 28",  // 185
        "CCD キズ 29",  // 186
        "CCD キズ 30",  // 187
        "CCD キズ 31",  // 188
        "CCD キズ 32",  // 189
        "CCD キズ 33",  // 190
        "CCD キズ 34",  // 191
        "CCD キズ 35",  // 192
        "CCD キズ 36",  // 193
        "CCD キズ 37",  // 194
        "CCD キズ 38",  // 195
        "CCD キズ 39",  // 196
        "CCD キズ 40",  // 197
        "CCD キズ 41",  // 198
        "CCD キズ 42",  // 199
        "CCD キズ 43",  // 200
        "CCD キズ 44",  // 201
        "CCD キズ 45",  // 202
        "CCD キズ 46",  // 203
        "CCD キズ 47",  // 204
        "CCD キズ 48",  // 205
        "CCD キズ 49",  // 206
        "CCD キズ 50",  // 207
        "CCD キズ 51",  // 208
        "CCD キズ 52",  // 209
        "CCD キズ 53",  // 210
        "CCD キズ 54",  // 211
        "CCD キズ 55",  // 212
        "CCD キズ 56",  // 213
        "CCD キズ 57",  // 214
        "CCD キズ 58",  // 215
        "CCD キズ 59",  // 216
        "CCD キズ 60",  // 217
        "CCD キズ 61",  // 218
        "CCD キズ 62",  // 219
        "CCD キズ 63",  // 220
        "CCD キズ 64",  // 221
        "CCD キズ 65",  // 222
        "CCD キズ 66",  // 223
        "CCD キズ 67",  // 224
        "CCD キズ 68",  // 225
        "CCD キズ 69",  // 226
        "CCD キズ 70",  // 227
        "CCD キズ 71",  // 228
        "CCD キズ 72",  // 229
        "CCD キズ 73",  // 230
        "CCD キズ 74",  // 231
        "CCD キズ 75",  // 232
        "CCD キズ 76",  // 233
        "CCD キズ 77",  // 234
        "CCD キズ 78",  // 235
        "CCD キズ 79",  // 236
        "CCD キズ 80",  // 237
        "CCD キズ 81",  // 238
        "CCD キズ 82",  // 239
        "CCD キズ 83",  // 240
        "CCD キズ 84",  // 241
        "CCD キズ 85",  // 242
        "CCD キズ 86",  // 243
        "CCD キズ 87",  // 244
        "CCD キズ 88",  // 245
        "CCD キズ 89",  // 246
        "CCD キズ 90",  // 247
        "CCD キズ 91",  // 248
        "CCD キズ 92",  // 249
        "CCD キズ 93",  // 250
        "CCD キズ 94",  // 251
        "CCD キズ 95",  // 252
        "CCD キズ 96",  // 253
        "CCD キズ 97",  // 254
        "CCD キズ 98",  // 255
        "CCD キズ 99",  // 256
        "CCD キズ 100",  // 257
        "CCD キズ 101",  // 258
        "CCD キズ 102",  // 259
        "CCD キズ 103",  // 260
        "CCD キズ 104",  // 261
        "CCD キズ 105",  // 262
        "CCD キズ 106",  // 263
        "CCD キズ 107",  // 264
        "CCD キズ 108",  // 265
        "CCD キズ 109",  // 266
        "CCD キズ 110",  // 267
        "CCD キズ 111",  // 268
        "CCD キズ 112",  // 269
        "CCD キズ 113",  // 270
        "CCD キズ 114",  // 271
        "CCD キズ 115",  // 272
        "CCD キズ 116",  // 273
        "CCD キズ 117",  // 274
        "CCD キズ 118",  // 275
        "CCD キズ 119",  // 276
        "CCD キズ 120",  // 277
        "CCD キズ 121",  // 278
        "CCD キズ 122",  // 279
        "CCD キズ 123",  // 280
        "CCD キズ 124",  // 281
        "CCD キズ 125",  // 282
        "CCD キズ 126",  // 283
        "CCD キズ 127",  // 284
        "CCD キズ 128",  // 285
        "CCD キズ 129",  // 286
        "CCD キズ 130",  // 287
        "CCD キズ 131",  // 288
        "CCD キズ 132",  // 289
        "CCD キズ 133",  // 290
        "CCD キズ 134",  // 291
        "CCD キズ 135",  // 292
        "CCD キズ 136",  // 293
        "CCD キズ 137",  // 294
        "CCD キズ 138",  // 295
        "CCD キズ 139",  // 296
        "CCD キズ 140",  // 297
        "CCD キズ 141",  // 298
        "CCD キズ 142",  // 299
        "CCD キズ 143",  // 300
        "CCD キズ 144",  // 301
        "CCD キズ 145",  // 302
        "CCD キズ 146",  // 303
        "CCD キズ 147",  // 304
        "CCD キズ 148",  // 305
        "CCD キズ 149",  // 306
        "CCD キズ 150",  // 307
        "CCD キズ 151",  // 308
        "CCD キズ 152",  // 309
        "CCD キズ 153",  // 310
        "CCD キズ 154",  // 311
        "CCD キズ 155",  // 312
        "CCD キズ 156",  // 313
        "CCD キズ 157",  // 314
        "CCD キズ 158",  // 315
        "CCD キズ 159",  // 316
        "CCD キズ 160",  // 317
        "CCD キズ 161",  // 318
        "CCD キズ 162",  // 319
        "CCD キズ 163",  // 320
        "CCD キズ 164",  // 321
        "CCD キズ 165",  // 322
        "CCD キズ 166",  // 323
        "CCD キズ 167",  // 324
        "CCD キズ 168",  // 325
        "CCD キズ 169",  // 326
        "CCD キズ 170",  // 327
        "CCD キズ 171",  // 328
        "CCD キズ 172",  // 329
        "CCD キズ 173",  // 330
        "CCD キズ 174",  // 331
        "CCD キズ 175",  // 332
        "CCD キズ 176",  // 333
        "CCD キズ 177",  // 334
        "CCD キズ 178",  // 335
        "CCD キズ 179",  // 336
        "CCD キズ 180",  // 337
        "CCD キズ 181",  // 338
        "CCD キズ 182",  // 339
        "CCD キズ 183",  // 340
        "CCD キズ 184",  // 341
        "CCD キズ 185",  // 342
        "CCD キズ 186",  // 343
        "CCD キズ 187",  // 344
        "CCD キズ 188",  // 345
        "CCD キズ 189",  // 346
        "CCD キズ 190",  // 347
        "CCD キズ 191",  // 348
        "CCD キズ 192",  // 349
        "CCD キズ 193",  // 350
        "CCD キズ 194",  // 351
        "CCD キズ 195",  // 352
        "CCD キズ 196",  // 353
        "CCD キズ 197",  // 354
        "CCD キズ 198",  // 355
        "CCD キズ 199",  // 356
        "CCD キズ 200",  // 357
        "CCD キズ 201",  // 358
        "CCD キズ 202",  // 359
        "CCD キズ 203",  // 360
        "CCD キズ 204",  // 361
        "CCD キズ 205",  // 362
        "CCD キズ 206",  // 363
        "CCD キズ 207",  // 364
        "CCD キズ 208",  // 365
        "CCD キズ 209",  // 366
        "CCD キズ 210",  // 367
        "CCD キズ 211",  // 368
        "CCD キズ 212",  // 369
        "CCD キズ 213",  // 370
        "CCD キズ 214",  // 371
        "CCD キズ 215",  // 372
        "CCD キズ 216",  // 373
        "CCD キズ 217",  // 374
        "CCD キズ 218",  // 375
        "CCD キズ 219",  // 376
        "CCD キズ 220",  // 377
        "CCD キズ 221",  // 378
        "CCD キズ 222",  // 379
        "CCD キズ 223",  // 380
        "CCD キズ 224",  // 381
        "CCD キズ 225",  // 382
        "CCD キズ 226",  // 383
        "CCD キズ 227",  // 384
        "CCD キズ 228",  // 385
        "CCD キズ 229",  // 386
        "CCD キズ 230",  // 387
        "CCD キズ 231",  // 388
        "CCD キズ 232",  // 389
        "CCD キズ 233",  // 390
        "CCD キズ 234",  // 391
        "CCD キズ 235",  // 392
        "CCD キズ 236",  // 393
        "CCD キズ 237",  // 394
        "CCD キズ 238",  // 395
        "CCD キズ 239",  // 396
        "CCD キズ 240",  // 397
        "CCD キズ 241",  // 398
        "CCD キズ 242",  // 399
        "CCD キズ 243",  // 400
        "CCD キズ 244",  // 401
        "CCD キズ 245",  // 402
        "CCD キズ 246",  // 403
        "CCD キズ 247",  // 404
        "CCD キズ 248",  // 405
        "CCD キズ 249",  // 406
        "CCD キズ 250",  // 407
        "CCD キズ 251",  // 408
        "CCD キズ 252",  // 409
        "CCD キズ 253",  // 410
        "CCD キズ 254",  // 411
        "CCD キズ 255",  // 412
        "CCD キズ 256",  // 413
        "電源ADJ基板単体用データ",  // 414
        "電源ADJ総組用データ",  // 415
        "？",  // 416
        "☆結果 SHUT ADJ",  // 417
        "☆結果 AWB ADJ",  // 418
        "☆結果 IRIS ADJ",  // 419
        "☆結果 STROBE ADJ",  // 420
        "☆結果 KIZU ADJ",  // 421
        "☆結果 FOCUS ADJ",  // 422
        "☆結果 ZOOM OFFSET ADJ",  // 423
        "☆結果 ZOOM DIST ADJ",  // 424
        "☆結果 電源 ADJ 基板単体用",  // 425
        "☆結果 電源 ADJ 総組用",  // 426
        "☆結果 LCD VCOM 調整",  // 427
        "☆結果 LCD Uゲイン 調整",  // 428
        "☆結果 LCD Vゲイン 調整",  // 429
        "☆結果 LCD Rオフセット 調整",  // 430
        "☆結果 LCD Gオフセット 調整",  // 431
        "☆結果 LCD Bオフセット 調整",  // 432
        "AWB スルー Rゲイン",  // 433
        "AWB スルー Bゲイン",  // 434
        "AWB キャプチャ Rゲイン",  // 435
        "AWB キャプチャ Bゲイン",  // 436
        "明時キズ個数",  // 437
        "暗時キズレベル",  // 438
        "シャッタ調整時のターゲット情報 (Read Only)",  // 439
        "シャッタ調整 絞り毎のシャッタ遅れ1",  // 440
        "シャッタ調整 絞り毎のシャッタ遅れ2",  // 441
        "シャッタ調整 絞り毎のシャッタ遅れ3",  // 442
        "シャッタ調整 絞り毎のシャッタ遅れ4",  // 443
        "シャッタ調整 絞り毎のシャッタ遅れ5",  // 444
        "シャッタ調整 絞り毎のシャッタ遅れ6",  // 445
        "シャッタ調整 絞り毎のシャッタ遅れ7",  // 446
        "シャッタ調整 絞り毎のシャッタ遅れ8",  // 447
        "シャッタ調整 絞り毎のシャッタ遅れ9",  // 448
        "シャッタ調整 絞り毎のシャッタ遅れ10",  // 449
        "シャッタ調整 絞り毎のシャッタ遅れ11",  // 450
        "シャッタ調整 絞り毎のシャッタ遅れ12",  // 451
        "シャッタ調整 絞り毎のシャッタ遅れ13",  // 452
        "シャッタ調整 絞り毎のシャッタ遅れ14",  // 453
        "シャッタ調整 絞り毎のシャッタ遅れ15",  // 454
        "シャッタ調整 絞り毎のシャッタ遅れ16",  // 455
        "ストロボ D/A出力初期値",  // 456
        "絞り 絞り径補正値1",  // 457
        "絞り 絞り径補正値2",  // 458
        "絞り 絞り径補正値3",  // 459
        "絞り 絞り径補正値4",  // 460
        "絞り 絞り径補正値5",  // 461
        "絞り 絞り径補正値6",  // 462
        "絞り 絞り径補正値7",  // 463
        "絞り 絞り径補正値8",  // 464
        "絞り 絞り径補正値9",  // 465
        "絞り 絞り径補正値10",  // 466
        "絞り 絞り径補正値11",  // 467
        "絞り 絞り径補正値12",  // 468
        "絞り 絞り径補正値13",  // 469
        "絞り 絞り径補正値14",  // 470
        "絞り 絞り径補正値15",  // 471
        "絞り 絞り径補正値16",  // 472
        "LCD VCOM 調整値",  // 473
        "LCD Uゲイン 調整値",  // 474
        "LCD Vゲイン 調整値",  // 475
        "LCD Rオフセット 調整値",  // 476
        "LCD Gオフセット 調整値",  // 477
        "LCD Bオフセット 調整値",  // 478
        "Movie モード",  // 479
        "Serial Number",  // 480
    },
};

// Works from the name alone, with no separate list of reserved numbers, so giving an item a real
// English name also ends its reserved state, and renaming one to either mark starts it. With the
// present table the result is true for items 22, 25 to 36, 138 to 157 and 416. For example, item
// 22 holds "!?" and gives true, while item 23 holds "ZOOM FOCUS LENGTH Wide" and gives false. The
// index is not checked here: a negative number or ItemCount itself would read outside the English
// row.
bool IsReservedItem(int item)
{
    // The English row is used whatever language is on display. The Japanese row writes its marks
    // with full-width characters, "？" and "！？", whose UTF-8 bytes differ from the ASCII ones
    // compared below, so looking there would find no reserved item.
    const char* english = ItemNames[LanguageEnglish][item];
    // Compares the characters, since equal literals need not share an address and comparing
    // pointers would be unreliable. The whole name must match: a longer name that merely contains
    // a question mark is not reserved. strcmp needs a real string, so each English entry has to be
    // present and not null.
    return std::strcmp(english, "???") == 0 || std::strcmp(english, "!?") == 0;
}
